/*
 * Finds a node's bundle by rounding its zero-based index down to a multiple of the bundle size,
 * which the constructor has checked to be non-zero.
 */
#include "Audit/Stores/File/Helpers/Log/PrefixBuilder/LogBundlePrefixBuilder.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

AuditLogBundlePrefixBuilder::AuditLogBundlePrefixBuilder(uint32_t size)
    : bundleSize_(size), bundleDirName_("bundles_" + std::to_string(size / 1000) + "k") {
  if (size == 0 || size % 1000 != 0) {
    ORVIK_THROW(InvalidConfigException("Invalid bundleSize value: " + std::to_string(size)));
  }
}

boost::filesystem::path AuditLogBundlePrefixBuilder::operator()(NodeId node) const {
  // In 64 bits: the bundle of the highest node ids reaches past 2^32 - 1.
  const uint64_t index = node == 0 ? 0 : uint64_t{node} - 1;
  // With bundles of 20000, node 20000 has index 19999 and base 0, giving 1-20000; node 20001 has
  // index and base 20000, giving 20001-40000.
  const uint64_t base = index - index % bundleSize_;
  return boost::filesystem::path(bundleDirName_) /
         (std::to_string(base + 1) + "-" + std::to_string(base + bundleSize_));
}

// Groups the node log directories into bundles of consecutive node ids, so
// that no one directory of the audit trail holds every node of a large
// kelsum: node 7 with bundles of 20000 writes below bundles_20k/1-20000.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Common/BasicTypes/Version.h"

class AuditLogBundlePrefixBuilder {
 public:
  /// Throws InvalidConfigException "Invalid bundleSize value: " followed by
  /// the size when it is 0 or not a multiple of 1000.
  explicit AuditLogBundlePrefixBuilder(uint32_t size);

  /// bundles_<size/1000>k/<first>-<last>: the first and last node id of the
  /// node's bundle (1-based). The bounds are not cut to 32 bits, so the last
  /// bundle of the id range ends where it should; node 0, which no client
  /// has, falls into the first bundle.
  boost::filesystem::path operator()(NodeId node) const;

  uint32_t BundleSize() const { return bundleSize_; }
  const std::string& BundleDirName() const { return bundleDirName_; }

 private:
  uint32_t bundleSize_;
  std::string bundleDirName_;
};

/*
 * Turns the prefix settings into an optional function from node id to directory prefix.
 */
#include "Audit/Stores/File/Helpers/Log/PrefixBuilder/Factory.h"

#include <string>

#include "Audit/Stores/File/Helpers/Log/PrefixBuilder/LogBundlePrefixBuilder.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Settings.h"

std::optional<std::function<boost::filesystem::path(NodeId)>> MakePrefixBuilderFromSettings(
    const Settings& settings) {
  constexpr int32_t kNoPrefix = 0;
  constexpr int32_t kBundlePrefix = 1;
  constexpr uint32_t kDefaultBundleSize = 20000;
  const auto mode = settings.Get("auditor.logPrefixMode", kNoPrefix).convert<int32_t>();
  if (mode == kNoPrefix) {
    return std::nullopt;
  }
  if (mode != kBundlePrefix) {
    ORVIK_THROW(InvalidConfigException("Unsupported AuditLogPrefixMode: " + std::to_string(mode)));
  }
  // Built here and not inside the function, so that a bad bundle size throws while the settings
  // are read. Mode 0 has returned by now and never reads the size.
  const AuditLogBundlePrefixBuilder builder(
      settings.Get("auditor.bundleSize", kDefaultBundleSize).convert<uint32_t>());
  // Captured by value, because the function outlives this call.
  return [builder](NodeId node) { return builder(node); };
}

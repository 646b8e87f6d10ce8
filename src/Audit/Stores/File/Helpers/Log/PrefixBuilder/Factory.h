// The choice of the node log directories' prefix from the daemon settings
// "auditor.logPrefixMode" (0 none, 1 bundles) and "auditor.bundleSize".
#pragma once

#include <functional>
#include <optional>

#include <boost/filesystem/path.hpp>

#include "Common/BasicTypes/Version.h"

class Settings;

/// Empty for mode 0 (the default); for mode 1 a function owning an
/// AuditLogBundlePrefixBuilder of "auditor.bundleSize" (default 20000).
/// Throws InvalidConfigException "Unsupported AuditLogPrefixMode: " with the
/// mode for any other mode, the builder's error for a bad size and Poco's
/// conversion errors for values that are no such numbers.
std::optional<std::function<boost::filesystem::path(NodeId)>> MakePrefixBuilderFromSettings(
    const Settings& settings);

// The check of the settings dictionary a Python program hands to Daemon:
// every value is tried as its reader will take it before anything starts,
// so that a typo fails at once with its key and value instead of starting
// a daemon that runs on a default or fails far from the cause.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ConfigManager/ConfigSettingsBuilder.h"

namespace PythonModule::Internal {

/// Checks each of `settings`: a key of the process's own (the table in
/// DaemonSettings.cpp) by its reader's rule, a key that names a setting
/// definition of `definitions` ("DataCache.Size") by the definition's
/// parser and validator (the linked kelsum's client writes such a setting
/// into its node's local layer as it starts:
/// FileSystemClient::ApplyProcessSettings), "fs.cache.size" within the data cache's bounds. The
/// first value refused throws std::invalid_argument: "Invalid value for
/// setting \"<key>\": \"<value>\"", then what it must be. Returns what the
/// caller warns of, one text each: the keys that nothing reads, in key
/// order, then "fs.cache.size" and "DataCache.Size" given with sizes that
/// differ, the second being the one the data cache takes.
std::vector<std::string> CheckDaemonSettings(const std::map<std::string, std::string>& settings,
                                             const Config::ConfigSettingsBuilder& definitions);

}  // namespace PythonModule::Internal

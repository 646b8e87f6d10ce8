// The settings of the section "FileLockingGC": how long the hub's file-locking
// collector waits for a node that has stopped renewing its file locks before
// it releases them. The hub sets it for the kelsum; a client only reads it, to
// stop trusting its own locks before the collector may take them back. The
// client's settings builder takes the table from here (its composition root
// registers the function as the group "FileLockingGC").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The shortest collector's wait a node can honour: it renews once a second
/// and checks its lease twice a second, and trusts its locks for five
/// sixths of the wait after a renewal; below this, a node renewing on time
/// could lose its locks between renewals, or still trust one the collector
/// has just handed on. A shorter "Timeout" is refused.
inline constexpr std::chrono::seconds kFileLockingGCFloor{10};

/// The section's one definition: "Timeout", a 32-bit number of seconds, 0 (the
/// default) when the kelsum's settings give none and the collector keeps its
/// own, effective after a restart, set only by the hub, stored plain for every
/// node. Built on the first call and kept for the life of the process.
const SettingDefinitionList& GetFileLockingGCSettings();

/// The collector's wait as the section's settings give it; nullopt when they
/// give none (no "Timeout", or 0). A wait below the floor stored by another
/// road is returned as it is: the node must not trust its locks longer than
/// the collector keeps them.
std::optional<std::chrono::seconds> FileLockingGCTimeout(const SettingList& settings);

}  // namespace Config

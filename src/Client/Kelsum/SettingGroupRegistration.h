// For hosts that build the client settings builder before any kelsum
// client exists (the builder needs the setting group of every component a
// kelsum client composes).
#pragma once

/// Installs those groups; once per process, later calls do nothing. Any
/// thread.
void RegisterKelsumClientSettingGroups();

// The legacy companions of the file-system limit settings: kelsums of the
// oldest formats keep each limit under a second name as well, which is set
// together with the limit.
#pragma once

#include <optional>
#include <string>

/// "FileSystem.MaxFsSize" -> "KelsumConfig.dataLimit",
/// "FileSystem.MaxFsEntries" -> "KelsumConfig.entriesLimit",
/// "FileSystem.MaxStorageSize" -> "KelsumConfig.storageLimit"; nothing for
/// any other name. Exact, case-sensitive comparison. Any thread.
std::optional<std::string> GetLegacyLimitSettingName(const std::string& fullName);

// The legacy companions of the file-system limit settings: kelsums of the
// oldest formats keep each limit under a second name as well, which is set
// together with the limit.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

/// "dataLimit" for "MaxFsSize", "entriesLimit" for "MaxFsEntries",
/// "storageLimit" for "MaxStorageSize"; the empty text for any other name.
/// Exact, case-sensitive comparison. Any thread.
std::string LimitSettingConfigKey(const std::string& limitName);

/// The full name in "FileSystem" and the full name in "KelsumConfig" of the
/// limit: ("FileSystem.MaxFsSize", "KelsumConfig.dataLimit") for "MaxFsSize".
std::pair<std::string, std::string> MakeLimitSettingAlias(const std::string& limitName);

/// The three pairs of MaxFsSize, MaxFsEntries and MaxStorageSize, in this
/// order; one list per process, built on the first call. Any thread.
const std::vector<std::pair<std::string, std::string>>& GetLimitSettingAliases();

/// The "KelsumConfig" companion of the first pair whose "FileSystem" name is
/// exactly the given full name; nothing for any other name. Any thread.
std::optional<std::string> FindLimitSettingAlias(const std::string& fullName);

// The names under which stored procedures are registered with a metadata
// store and named by the calls and fetch requests that run them. Code that
// calls or runs one of these procedures takes its name from here.
#pragma once

namespace StoredProcNames {

inline constexpr char kGetDir[] = "GetDir";
inline constexpr char kGetDirs[] = "GetDirs";
inline constexpr char kGetDirRecursive[] = "GetDirRecursive";
inline constexpr char kGetDirPartialRecursive[] = "GetDirPartialRecursive";
inline constexpr char kGetDirsRecursive[] = "GetDirsRecursive";
inline constexpr char kGetParentDir[] = "GetParentDir";
inline constexpr char kDeleteLocalMetadata[] = "DeleteLocalMetadata";
inline constexpr char kGetParentChains[] = "GetParentChains";
inline constexpr char kGetFwdChains[] = "GetFwdChains";
inline constexpr char kGetKeyState[] = "GetKeyState";
inline constexpr char kGetPrincipalShares[] = "GetPrincipalShares";
inline constexpr char kGetSharesWithParentChain[] = "GetSharesWithParentChain";
inline constexpr char kGetPrincipalSharesWithParentChain[] = "GetPrincipalSharesWithParentChain";
inline constexpr char kListExternalFilesByDataStoreName[] = "ListExternalFilesByDataStoreName";

// Registered by the file-system actors with the client's own store.
inline constexpr char kReadDir[] = "ReadDir";
inline constexpr char kRefreshDir[] = "RefreshDir";
inline constexpr char kGetEntryInfo[] = "GetEntryInfo";

}  // namespace StoredProcNames

// The shares the user session of the formats below 7 lists: they name no
// principal, while the file system grants below a share what the share's
// principals hold.
#pragma once

#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"

namespace Internal {

/// Each share of `shares` that names no principal names `holder`, the
/// logged-in user, with the share's own rights; the others are unchanged.
ShareAccessList NameShareHolder(ShareAccessList shares, const Auth::Principal& holder);

}  // namespace Internal

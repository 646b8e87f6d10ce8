// The files and folders a daemon makes for itself: its owner's alone (files
// 0600, folders 0700, whatever the umask) and never reached through a link
// that someone planted where one of them goes. A planted symbolic link
// would have the daemon write wherever it leads, a planted hard link would
// have it append to the file it shares; both are replaced, never followed.
#pragma once

#include <string>

namespace OwnFiles {

/// What MakeFolders does with `folder` itself when it is there already.
enum class Found {
  /// Left as it is: the folder a caller names, or a link to one, is the
  /// caller's choice.
  Kept,
  /// Narrowed to 0700 when it is this user's: a folder of the daemon's own
  /// that an earlier run made wider.
  Narrowed,
};

/// `folder` and each missing folder above it made, each one made here 0700;
/// the folders above it that are there already are left as they are, and
/// `folder` itself as `found` says. Throws std::system_error naming the
/// folder: ENOTDIR where a file stands in the way, else the errno of the
/// first folder that cannot be made.
void MakeFolders(const std::string& folder, Found found = Found::Kept);

/// The daemon's own folder `folder`, whose parent exists: made 0700 when
/// missing, narrowed to 0700 when there; a symbolic link at its name is
/// removed and a folder made in its place. Throws std::system_error naming
/// the folder: ENOTDIR for another kind of file there, EPERM for another
/// user's folder, else the errno of the step that failed.
void PrepareFolder(const std::string& folder);

/// The daemon's own file `path`: kept, narrowed to 0600, when it is a
/// regular file of this user with no other name; anything else at its name
/// (a symbolic link, a hard link, another user's file, a pipe) is removed
/// and a new empty file made there, 0600. Throws std::system_error naming
/// the file: EISDIR for a folder there, else the errno of the step that
/// failed.
void PrepareFile(const std::string& path);

/// A new file of the daemon's own, 0600, at `name` in the folder open as
/// the descriptor `folder` (AT_FDCWD: `name` from the current directory),
/// open to write and closed on exec: whatever was at the name goes first.
/// -1 with errno set when it cannot be made.
int ReplaceWithNewFileAt(int folder, const char* name);

/// Whether the file at `path` may be read as one the daemon made: a regular
/// file of this user, reached through no symbolic link of another user's.
bool IsOwnFile(const std::string& path);

}  // namespace OwnFiles

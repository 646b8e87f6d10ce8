// The files and folders a daemon keeps for itself: its owner's alone (files
// 0600, folders 0700, whatever the umask), reached only through folders and
// links that no other local user can change, and opened once, by
// descriptor, below the descriptor of their folder.
//
// Problem: a check by path and an open by path are two steps, and another
// user who can change any folder on the way (one they own, one they can
// write, a link they can replace) swaps what lies at the name between
// them: the daemon then reads settings they chose or writes wherever they
// point. Solution: a folder is reached by a walk from "/", one component at
// a time, each opened relative to the one before without following a link
// (openat with O_NOFOLLOW) and judged by fstat of what was opened; a link
// is followed only where no other user could have put it or can replace
// it. What the walk ends on can be changed by root and the daemon's owner
// alone, so the files in it are opened below its descriptor and judged by
// fstat of the descriptor, never looked at by name first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace OwnFiles {

/// An open descriptor, closed with its holder.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return fd_; }
  /// The descriptor, which the caller closes from now on.
  int Release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// What OpenFolder does with the folder it ends on when it is there already.
enum class Found {
  /// Left as it is: the folder a caller names (its home, a folder it
  /// shares) is the caller's choice.
  Kept,
  /// Narrowed to 0700: a folder of the daemon's own that an earlier run
  /// made wider.
  Narrowed,
};

/// What OpenFolder does with a folder on the way that is not there.
enum class Missing {
  /// Made, 0700.
  Made,
  /// Nothing: the open fails with ENOENT.
  Refused,
};

/// The folder `path` names (from the current directory when relative),
/// open to read (close-on-exec), reached by a walk from "/" that opens each
/// component below the one before it and refuses:
/// - a folder on the way that belongs to a user other than root and this
///   one, or that a user other than its owner can write, unless its sticky
///   bit keeps others from replacing what they do not own in it (/tmp);
/// - a symbolic link on the way that belongs to another user (one that
///   root or this user made is followed, forty at most);
/// - as the folder it ends on, one that is not this user's, or that
///   another user can write, sticky or not.
/// A refusal throws std::system_error EPERM naming the folder and what is
/// wrong with it (and the path asked for, where the folder is one on its
/// way); ENOTDIR where a file stands in the way; ELOOP for too many links;
/// ENOENT for a missing folder that `missing` does not make; else the errno
/// of the step that failed. Folders it makes are 0700 whatever the umask.
Descriptor OpenFolder(const std::string& path, Missing missing = Missing::Made, Found found = Found::Kept);

/// The daemon's own folder `name` in the open folder `folder` (one that
/// OpenFolder gave): made 0700 when missing, narrowed to 0700 when there; a
/// symbolic link at its name is removed and a folder made in its place.
/// Throws std::system_error naming the folder (`shown`): ENOTDIR for
/// another kind of file there, EPERM for another user's folder or one
/// another user can write, else the errno of the step that failed.
Descriptor OwnFolderAt(int folder, const std::string& name, const std::string& shown);

/// The daemon's own file `name` in the open folder `folder`: kept,
/// narrowed to 0600, when it is a regular file of this user with no other
/// name; anything else at its name (a symbolic link, a hard link, another
/// user's file, a pipe) is removed and a new empty file made there, 0600.
/// Throws std::system_error naming the file (`shown`): EISDIR for a folder
/// there, else the errno of the step that failed.
void PrepareFileAt(int folder, const std::string& name, const std::string& shown);

/// The daemon's own file `name` in the open folder `folder`, opened with
/// `flags` (O_RDONLY, O_RDWR, O_WRONLY, with O_CREAT to make a missing one
/// 0600; O_NOFOLLOW and O_CLOEXEC are added) and judged by fstat of what
/// was opened: a regular file of this user, with no other name when opened
/// to write; narrowed to 0600. An invalid descriptor with errno ENOENT when
/// there is no such file and `flags` has no O_CREAT. Throws
/// std::system_error naming the file (`shown`): ELOOP for a link at its
/// name, EISDIR for a folder, EPERM for another user's file, one with
/// another name, or another kind of file; else the errno of the open.
Descriptor OpenOwnFileAt(int folder, const std::string& name, int flags, const std::string& shown);

/// What the daemon's own file `path` holds, read through one descriptor
/// opened below its folder (OpenFolder, nothing made) as OpenOwnFileAt
/// opens it; nothing when the file or its folder is not there. Throws as
/// OpenFolder and OpenOwnFileAt do, and EFBIG when the file holds more than
/// `limit` bytes.
std::optional<std::string> ReadOwnFile(const std::string& path, std::size_t limit);

/// ReadOwnFile of `name` in the open folder `folder`, named `shown`.
std::optional<std::string> ReadOwnFileAt(int folder, const std::string& name, std::size_t limit,
                                         const std::string& shown);

/// A new file of the daemon's own, 0600, at `name` in the folder open as
/// the descriptor `folder` (AT_FDCWD: `name` from the current directory),
/// open to write and closed on exec: whatever was at the name goes first.
/// -1 with errno set when it cannot be made.
int ReplaceWithNewFileAt(int folder, const char* name);

/// The folder part and the name part of `path` ("a/b" -> "a", "b"; "b" ->
/// ".", "b"), trailing separators dropped.
std::pair<std::string, std::string> SplitPath(const std::string& path);

}  // namespace OwnFiles

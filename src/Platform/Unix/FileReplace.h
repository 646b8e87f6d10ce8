// Replacing a whole file so that a crash never leaves a part of it.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

/// How a replacement ended: `error` is 0 or the errno of the first failure;
/// `opening` tells that the new file could not even be made.
struct FileReplaceResult {
  int error = 0;
  bool opening = false;
  explicit operator bool() const { return error == 0; }
};

/// The permission bits of the file that replaces the target.
enum class FileReplaceMode {
  /// A replaced file's own; a new one's, the umask's.
  KeepTarget,
  /// 0600 whatever the target's or the umask: for a file that holds a secret
  /// (a wider one is narrowed when it is rewritten).
  OwnerOnly,
};

/// Replaces the file at `target` by one holding `text`. The text goes to a
/// new file beside the target (opened exclusively, under a name unique to
/// this process and call), is synced and renamed over the target, then the
/// directory is synced: a crash leaves either the old content or the new
/// one. The new file has its mode before it holds a byte. On failure the
/// target is as it was and the new file is gone. Safe to call from any
/// thread for different targets.
FileReplaceResult ReplaceFileContents(const boost::filesystem::path& target, const std::string& text,
                                      FileReplaceMode mode = FileReplaceMode::KeepTarget);

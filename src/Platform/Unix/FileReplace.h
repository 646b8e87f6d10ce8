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
  /// 0600 whatever the target's or the umask: every file the daemon keeps
  /// is its owner's alone (a wider one is narrowed when it is rewritten).
  OwnerOnly,
  /// A replaced file's own; a new one's, the umask's: for a file that
  /// other programs read (the test tools' certificates).
  KeepTarget,
};

/// Replaces the file at `target` by one holding `text`. The target's folder
/// is opened as OwnFiles::OpenFolder opens it (every folder on the way
/// judged; nothing made), and everything else happens below its
/// descriptor: the text goes to a new file beside the target (opened
/// exclusively, without following a link, under a name unique to this
/// process and call), is synced and renamed over the target, then the
/// folder is synced: a crash leaves either the old content or the new one,
/// and whatever was at the name (a link included) is replaced, never
/// written through. The new file has its mode before it holds a byte. On
/// failure the target is as it was and the new file is gone. Safe to call
/// from any thread for different targets.
FileReplaceResult ReplaceFileContents(const boost::filesystem::path& target, const std::string& text,
                                      FileReplaceMode mode = FileReplaceMode::OwnerOnly);

/// ReplaceFileContents of `name` in the folder open as `folder`.
FileReplaceResult ReplaceFileContentsAt(int folder, const std::string& name, const std::string& text,
                                        FileReplaceMode mode = FileReplaceMode::OwnerOnly);

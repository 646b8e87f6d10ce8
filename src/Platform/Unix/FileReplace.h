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

/// Replaces the file at `target` by one holding `text`. The text goes to a
/// new file beside the target (opened exclusively, under a name unique to
/// this process and call), is synced and renamed over the target, then the
/// directory is synced: a crash leaves either the old content or the new
/// one. A replaced file keeps its permission bits; a new one gets the
/// umask's. On failure the target is as it was and the new file is gone.
/// Safe to call from any thread for different targets.
FileReplaceResult ReplaceFileContents(const boost::filesystem::path& target, const std::string& text);

// Where a path leads, as the file-system actor resolves it: what the rules
// that depend on an entry's place (the audit directory's) are checked on, so
// that a path through links gets the answer of the path it leads to. Served
// by the file-system actor, also through a mount of one snapshot; a caller
// of another server (the tree of all snapshots) hears "This operation is not
// implemented.".
#pragma once

#include <boost/filesystem/path.hpp>

class FileSystemResolvedPaths {
 public:
  using Path = boost::filesystem::path;

  virtual ~FileSystemResolvedPaths() = default;

  /// The path without links, from the root: every link in the directories
  /// of `path` is followed, as every operation follows them, and with
  /// `followLast` a link at its end too. Past a link, its directories are
  /// named as stored; a path that reaches no link comes back normalized, its
  /// names as given (they differ from the stored ones in letter case alone).
  /// The last name stays as given where nothing is found there; a path
  /// whose directories do not resolve comes back as given.
  virtual Path GetResolvedPath(const Path& path, bool followLast) = 0;
};

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Path helpers shared by the file-system facade, the path resolver, share
// notifications and the audit trail. Paths are POSIX-form Boost paths: a
// leading "/" is an element of its own, then each name between separators.
// All functions keep no state and may be called from any thread.
class FsUtils {
 public:
  using Path = boost::filesystem::path;

  /// True for the empty path and for exactly "/".
  static bool IsRootPath(const Path& path);

  /// The form in which paths inside a kelsum are compared: lexically
  /// normalised, relative, without leading or trailing separators; "/", "."
  /// and "/./" give the empty path.
  static Path NormalizePath(const Path& path);

  /// `second` appended to `first`, with a "/" between them unless one side
  /// already supplies it; a `second` that begins with "/" is still appended,
  /// never put in `first`'s place. An empty side yields the other.
  static Path JoinPaths(const Path& first, const Path& second);

  /// Whether `path` lies at or below `root`, comparing elements without
  /// regard to case as the path resolver folds names (Utf8ToLower). When it
  /// does and `rest` is given, `*rest` receives the
  /// elements of `path` below `root` (empty when there are none).
  static bool IsSubPath(const Path& root, const Path& path, Path* rest = nullptr);

  /// `path` without its leading `root`; `path` itself when `root` is empty.
  /// Throws `InvalidArgumentException` "Invalid argument" when `path` does
  /// not lie under `root`.
  static Path StripRootPoint(const std::string& root, const Path& path);

  /// Every ancestor of `path` and `path` itself, shortest first: /a/b gives
  /// /, /a and /a/b. The empty path gives an empty list.
  static std::vector<Path> GetPathPrefixes(const Path& path);
};

/// Removes `path` and everything below it; a missing path is no error. Each
/// failed attempt is logged as a warning on the root logger and, while retries
/// remain, retried after `delay_ms` milliseconds: at most `max_attempts` + 1
/// attempts, and no sleep after the last one. Returns whether removal
/// succeeded. Sleeps on the calling thread.
bool RemoveWithRetries(const boost::filesystem::path& path, uint32_t maxAttempts, uint64_t delayMs);

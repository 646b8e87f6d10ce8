#pragma once

#include <memory>
#include <string>

namespace Poco {
class Path;
}  // namespace Poco

// A local directory given as an absolute root plus directory names below it,
// so the client's local directories and the data cache's default location
// follow when the root alone changes. Not synchronised; one owner at a time.
// A value: copies are independent. Callers of the Poco::Path results include
// <Poco/Path.h> themselves.
class RootedPath {
 public:
  RootedPath();
  ~RootedPath();
  RootedPath(const RootedPath& other);
  RootedPath& operator=(const RootedPath& other);
  RootedPath(RootedPath&& other) noexcept;
  RootedPath& operator=(RootedPath&& other) noexcept;

  /// Sets the root, made absolute against the current working directory.
  void SetRoot(const Poco::Path& root);

  /// Adds one directory below the relative part. An empty name and "." are
  /// ignored; ".." removes the last directory when there is one that is not
  /// ".." itself.
  void AppendDirectory(const std::string& name);

  /// A copy of the part below the root.
  Poco::Path GetRelative() const;

  /// The root, taken as a directory, followed by the relative part.
  Poco::Path GetFullPath() const;

 private:
  struct Paths;
  std::unique_ptr<Paths> paths_;  // never null, except in a moved-from object
};

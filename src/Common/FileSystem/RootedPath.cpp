#include "Common/FileSystem/RootedPath.h"

void RootedPath::SetRoot(const Poco::Path& root) {
  root_ = root;
  root_.makeAbsolute();
}

void RootedPath::AppendDirectory(const std::string& name) { relative_.pushDirectory(name); }

Poco::Path RootedPath::GetRelative() const { return relative_; }

Poco::Path RootedPath::GetFullPath() const {
  Poco::Path full(root_);
  full.makeDirectory();
  full.append(relative_);
  return full;
}

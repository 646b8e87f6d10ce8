#include "Common/FileSystem/RootedPath.h"

#include <Poco/Path.h>

struct RootedPath::Paths {
  Poco::Path root;
  Poco::Path relative{false};
};

RootedPath::RootedPath() : paths_(std::make_unique<Paths>()) {}

RootedPath::~RootedPath() = default;

RootedPath::RootedPath(const RootedPath& other) : paths_(std::make_unique<Paths>(*other.paths_)) {}

RootedPath& RootedPath::operator=(const RootedPath& other) {
  if (this != &other) {
    paths_ = std::make_unique<Paths>(*other.paths_);
  }
  return *this;
}

RootedPath::RootedPath(RootedPath&& other) noexcept = default;

RootedPath& RootedPath::operator=(RootedPath&& other) noexcept = default;

void RootedPath::SetRoot(const Poco::Path& root) {
  paths_->root = root;
  paths_->root.makeAbsolute();
}

void RootedPath::AppendDirectory(const std::string& name) { paths_->relative.pushDirectory(name); }

Poco::Path RootedPath::GetRelative() const { return paths_->relative; }

Poco::Path RootedPath::GetFullPath() const {
  Poco::Path full(paths_->root);
  full.makeDirectory();
  full.append(paths_->relative);
  return full;
}

#include "Python/Internal/NameRefusal.h"

#include <string>

#include "Common/FileSystem/FsUtils.h"

namespace PythonModule::Internal {

bool RefusedForItsName(FileSystem& fileSystem, const boost::filesystem::path& path) {
  using Path = boost::filesystem::path;
  // A path ending in a separator, "." or ".." gives no new name at all.
  const std::string text = path.generic_string();
  const size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  const std::string above = slash == std::string::npos ? std::string() : text.substr(0, slash);
  if (!fileSystem.DirExists(Path("/") / FsUtils::NormalizePath(Path(above)))) {
    return false;
  }
  try {
    static_cast<void>(fileSystem.GetEntry(path, FileSystem::GetFlags::kSkipMetadata));
  } catch (const InvalidPathException&) {
    return true;
  }
  return false;
}

}  // namespace PythonModule::Internal

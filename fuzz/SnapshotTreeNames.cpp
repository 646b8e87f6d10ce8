// fuzz-links: Common
// fuzz-sources: src/FileSystem/Snapshots/SnapshotTreeNames.cpp
// Feeds outside text to the names of the snapshots tree: a snapshot's name
// comes from the hub as any bytes, and a path from the host as any bytes.
// The first four bytes are a snapshot id, the rest a name. The directory a
// name gives is one level whose key, as the tree stores it, is the key a
// path to it splits into, also with a path below it, which goes on as given;
// and any path splits into a key of one level and a rest with as many
// levels as the path has.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Common/FileSystem/FsUtils.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Snapshots/SnapshotTreeNames.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t id = 0;
  const size_t idBytes = size < sizeof(id) ? size : sizeof(id);
  std::memcpy(&id, data, idBytes);
  const std::string text(reinterpret_cast<const char*>(data) + idBytes, size - idBytes);
  using boost::filesystem::path;

  const std::string name = SnapshotTree::MakeDirName(id, text);
  Check(name.find('/') == std::string::npos);
  const auto [key, rest] = SnapshotTree::SplitPath(path(name));
  Check(key.generic_string() == Utf8ToLower(name));
  Check(rest.empty());
  const auto [below, inside] = SnapshotTree::SplitPath(path(name) / "Docs/A.txt");
  Check(below == key);
  Check(inside.generic_string() == "Docs/A.txt");

  const path normalized = FsUtils::NormalizePath(path(text));
  const auto [anyKey, anyRest] = SnapshotTree::SplitPath(path(text));
  Check(anyKey.generic_string().find('/') == std::string::npos);
  Check(anyKey.empty() == normalized.empty());
  // As many levels as the normalised path has.
  size_t levels = 0;
  for (auto element = normalized.begin(); element != normalized.end(); ++element) {
    ++levels;
  }
  size_t restLevels = 0;
  for (auto element = anyRest.begin(); element != anyRest.end(); ++element) {
    ++restLevels;
  }
  Check(levels == (anyKey.empty() ? 0 : 1 + restLevels));
  return 0;
}

// What a caller of a file-system actor sees of a kelsum, as one value: every
// entry under the root with its kind, size, times, owner, mode, visible
// attributes and (for files) contents, read through the actor's messages.
// Two views compare equal exactly when nothing a caller can see differs.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Interface/FileSystem.h"

namespace view_test {

struct EntryView {
  int type = 0;
  uint64_t size = 0;
  uint64_t updateTime = 0;
  uint32_t unixMode = 0;
  uint32_t unixUid = 0;
  uint32_t unixGid = 0;
  std::map<std::string, uint64_t> attributes;
  std::string content;

  bool operator==(const EntryView& other) const = default;
};

/// Path -> entry.
using KelsumView = std::map<std::string, EntryView>;

inline std::ostream& operator<<(std::ostream& out, const EntryView& entry) {
  out << "type " << entry.type << " size " << entry.size << " updated " << entry.updateTime << " mode " << std::oct
      << entry.unixMode << std::dec << " owner " << entry.unixUid << ":" << entry.unixGid << " attributes "
      << entry.attributes.size() << " content of " << entry.content.size() << " bytes";
  return out;
}

inline std::string ReadWhole(const ActorRef& fs, const boost::filesystem::path& path) {
  const FileHandle handle = CallExternal(0, fs, &FileSystem::Open, path, DesiredAccess::Type{DesiredAccess::kRead},
                                         FileSystem::LockingOptions{}, false);
  std::string bytes;
  for (;;) {
    std::string chunk(65536, '\0');
    BasicMutableBuffer buffer(chunk.data(), chunk.size());
    const size_t read =
        CallExternal(0, fs, &FileSystem::Read, FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer,
                     static_cast<uint64_t>(bytes.size()));
    bytes.append(chunk.data(), read);
    if (read < chunk.size()) {
      break;
    }
  }
  CallExternal(0, fs, &FileSystem::Close, handle);
  return bytes;
}

/// Adds what lies below `dir`, keyed by the path below `root`.
inline void AddDirectory(const ActorRef& fs, const boost::filesystem::path& dir, const boost::filesystem::path& key,
                         KelsumView* view) {
  for (const FsEntry& entry : CallExternal(0, fs, &FileSystem::ReadDir, dir)) {
    const boost::filesystem::path path = dir / entry.name;
    EntryView& seen = (*view)[(key / entry.name).generic_string()];
    seen.type = static_cast<int>(entry.type);
    seen.size = entry.size;
    seen.updateTime = entry.updateTime;
    seen.unixMode = entry.unixMode;
    seen.unixUid = entry.unixUid;
    seen.unixGid = entry.unixGid;
    for (const ListAttrElem& attribute : CallExternal(0, fs, &FileSystem::ListAttributes, path)) {
      seen.attributes[attribute.name] = attribute.size;
    }
    if (entry.type == FsEntry::Type::Dir) {
      AddDirectory(fs, path, key / entry.name, view);
    } else if (entry.type == FsEntry::Type::File) {
      seen.content = ReadWhole(fs, path);
    }
  }
}

/// Everything below `root`, keyed as seen from there ("/docs/a.txt").
inline KelsumView ViewOf(const ActorRef& fs, const boost::filesystem::path& root = "/") {
  KelsumView view;
  AddDirectory(fs, root, "/", &view);
  return view;
}

}  // namespace view_test

// The entry record of the file system as listings and lookups hand it out:
// the identifiers through which an entry is reached, its plain name, its
// metadata and its attributes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"

struct FsEntry {
  /// The kind of an entry; one byte in every stored record.
  enum class Type : uint8_t { None = 0, File = 1, Dir = 2, Link = 3, DataStream = 4 };

  LinkId linkId;
  FileId fileId;
  uint32_t snapshotId = 0;
  std::string name;
  uint64_t size = 0;
  Type type = Type::None;
  bool isRoot = false;
  bool isShared = false;
  uint64_t creationTime = 0;
  uint64_t updateTime = 0;
  uint32_t unixUid = 0;
  uint32_t unixGid = 0;
  uint32_t unixMode = 0;
  uint32_t windowsAttributes = 0;
  std::vector<std::pair<std::string, MutableBuffer>> attributes;
};

/// "File", "Dir", "Link", "DataStream"; "None" for the empty type and
/// "Unknown" for a byte outside the list.
inline const char* FsEntryTypeText(FsEntry::Type type) {
  switch (type) {
    case FsEntry::Type::None:
      return "None";
    case FsEntry::Type::File:
      return "File";
    case FsEntry::Type::Dir:
      return "Dir";
    case FsEntry::Type::Link:
      return "Link";
    case FsEntry::Type::DataStream:
      return "DataStream";
  }
  return "Unknown";
}

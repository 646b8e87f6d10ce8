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
  /// The kind of an entry; stored as one byte, so values other than the
  /// named ones may be read from damaged or newer metadata.
  enum class Type : uint8_t {
    None = 0,
    File = 1,
    Dir = 2,
    Link = 3,
    DataStream = 4,
  };

  /// "File", "Dir", "Link", "DataStream"; "" for None and any other value.
  static const char* TypeToString(Type type) {
    switch (type) {
      case Type::File:
        return "File";
      case Type::Dir:
        return "Dir";
      case Type::Link:
        return "Link";
      case Type::DataStream:
        return "DataStream";
      default:
        return "";
    }
  }

  LinkId linkId;
  FileId fileId;
  uint32_t snapshotId = 0;
  std::string name;
  uint64_t size = 0;
  Type type = Type::None;
  bool isRoot = false;
  bool isShared = false;
  /// A directory of the virtual tree of shares (or a share root it presents)
  /// rather than an entry reached through the stored tree.
  bool isVirtual = false;
  uint64_t creationTime = 0;
  uint64_t updateTime = 0;
  uint32_t unixUid = 0;
  uint32_t unixGid = 0;
  uint32_t unixMode = 0;
  uint32_t windowsAttributes = 0;
  std::vector<std::pair<std::string, MutableBuffer>> attributes;
};

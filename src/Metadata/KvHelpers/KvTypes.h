// The records the metadata record helpers exchange with their callers: a
// whole record, a file's metadata, its external-file metadata and layout
// information, the pieces of an extended attribute, and the fields of a
// directory entry.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FsEntry.h"
#include "ObjectLayout/Pointers.h"

/// A record: a key tuple and a value tuple. Both of zero bytes stand for "no
/// record".
struct KeyValue {
  Tuple key;
  Tuple value;

  bool IsEmpty() const { return key.DataSize() == 0 && value.DataSize() == 0; }
};

/// A file's tiering record: the day it was last accessed.
struct TieringData {
  uint64_t lastAccessDay = 0;

  friend bool operator==(const TieringData&, const TieringData&) = default;
};

/// "TieringData(lastAccessDay=<day>)".
std::ostream& operator<<(std::ostream& stream, const TieringData& tiering);

/// A file's size and times, and its tiering data.
struct FileMetadata {
  uint64_t size = 0;
  uint64_t creationTime = 0;
  uint64_t updateTime = 0;
  TieringData tiering;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

/// "FileMetadata(size=<n>, creationTime=<t>, updateTime=<t>, TieringData(...))".
std::ostream& operator<<(std::ostream& stream, const FileMetadata& metadata);

/// The external-file part of a file's metadata, stored and returned as it is
/// given; kind 0 means the file is not external.
struct ExternalFileMetadata {
  uint8_t kind = 0;
  uint64_t value = 0;

  friend bool operator==(const ExternalFileMetadata&, const ExternalFileMetadata&) = default;
};

/// What a node-metadata value tells about where a file's content is.
struct MetaLayoutInfo {
  std::optional<ObjectLayout::Pointer> layoutPointer;
  ObjectLayout::BasePointer basePointer;
  ExternalFileMetadata externalMetadata;
};

/// The visibility class of an extended attribute; its meaning belongs to the
/// attribute manager, the records keep it unchanged.
using AttributeVisibility = int32_t;

/// Names one attribute record: the node, the attribute's name, its visibility.
struct FsEntryAttribute {
  FileId id;
  std::string name;
  AttributeVisibility visibility = 0;

  friend bool operator==(const FsEntryAttribute&, const FsEntryAttribute&) = default;
};

/// An attribute with its plain value.
struct FsEntryAttributeData {
  std::string name;
  AttributeVisibility visibility = 0;
  MutableBuffer value;

  friend bool operator==(const FsEntryAttributeData& a, const FsEntryAttributeData& b);
};

/// The index of each alternative of FsEntryAttributeValue, also the type
/// byte of a typed attribute value.
enum class FsEntryAttributeType : uint8_t { Inline = 0, DataStream = 1 };

/// An encrypted value in place: the header and the ciphertext, viewing the
/// record's bytes (the record must outlive the ranges).
struct FsEntryAttributeInline {
  MemRange header;
  MemRange data;
};

/// A typed attribute value: encrypted in place, or the node whose content is
/// the attribute's content.
using FsEntryAttributeValue = std::variant<FsEntryAttributeInline, FileId>;

/// The fields of a directory-entry record's value, viewing the caller's
/// bytes. The wrapped keys and texts are opaque here: the crypto context
/// makes and opens them.
struct KvEntryFields {
  MemRange encryptedName;
  LinkId linkId;
  FileId fileId;
  FsEntry::Type type = FsEntry::Type::None;
  MemRange wrappedEntryKey;
  /// Directories only.
  std::optional<MemRange> wrappedFwdKey;
  MemRange wrappedBwdKey;
  /// Symbolic links only.
  std::optional<MemRange> encryptedLinkTarget;
  bool shared = false;
};

/// What a decoder of directory-entry and parent-link values fills: one
/// optional output per field; a field the record does not hold (no wrapped
/// forward key, no link target, a parent link's link target and shared flag)
/// is left as it is, a buffer output is emptied.
struct KvValueOutputs {
  MutableBuffer* encryptedName = nullptr;
  LinkId* linkId = nullptr;
  FileId* fileId = nullptr;
  FsEntry::Type* type = nullptr;
  MutableBuffer* wrappedEntryKey = nullptr;
  MutableBuffer* wrappedFwdKey = nullptr;
  MutableBuffer* wrappedBwdKey = nullptr;
  MutableBuffer* encryptedLinkTarget = nullptr;
  bool* shared = nullptr;
};

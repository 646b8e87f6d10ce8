// The attribute records as the attribute manager and the file-system manager
// see them: keys by entry, name and visibility, and values whose bytes are
// encrypted under the key of the entry's link (the record keeps the IV as its
// header, then the ciphertext, which every client of a kelsum writes without
// an authentication tag) or kept in a data stream.
// The record layouts are AttributeKvHelper.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/KvHelpers/AttributeCryptoManager.h"
#include "Metadata/KvHelpers/AttributeKvHelper.h"
#include "Metadata/KvHelpers/FsCryptoContextBase.h"
#include "Metadata/KvHelpers/KvTypes.h"

class DataStreamReaderBase;
class SetAttributeHelper;

/// A decoded attribute value: the plain bytes (empty for an attribute that
/// does not exist yet), or the data stream that holds them.
using AttributeValue = std::variant<MutableBuffer, FileId>;

/// Used on the thread of control of the file-system actor that owns it.
/// Decoders throw KeyValueParseException for malformed records; decryption
/// failures and key lookups propagate unchanged. It is the directory
/// reader's attribute reader: ParseEntryValue opens the attribute values a
/// listing record carries.
class FileAttributeKvHelperWrapperBase : public DirEntryAttributeReader {
 public:
  virtual ~FileAttributeKvHelperWrapperBase();

  /// (2, entry, 10, name, visibility as u32).
  virtual Tuple MakeKey(const FileId& entry, const std::string& name, AttributeVisibility visibility) const = 0;
  /// The bytes encrypted under the key of the request's link.
  virtual Tuple MakeInlineValue(const SetAttributeHelper& request, MemRange bytes) const = 0;
  virtual Tuple MakeStreamValue(const FileId& stream) const = 0;
  /// The key's attribute, and when `out` is given and the value has bytes,
  /// the plain value (decrypted, or read whole from its stream).
  virtual void ParseRecord(const ConstTuple& key, const ConstTuple& value, const LinkId& link,
                           FsEntryAttribute& attribute, MutableBuffer* out) const = 0;
  /// The key's attribute and the size of the plain value, found without
  /// decrypting it.
  virtual void ParseNameAndSize(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                                uint64_t& size) const = 0;
  virtual void ParseKey(const ConstTuple& key, FsEntryAttribute& attribute) const = 0;
  /// The plain bytes of a stored attribute value as a directory-entry
  /// record nests it, opened with the key of the entry's link (read whole
  /// from the data stream a stream value names).
  MutableBuffer ParseEntryValue(const ConstTuple& stored, const FsEntry& entry) const override = 0;
  /// The plain bytes of an encrypted value, or the stream of a stream value.
  virtual void ParseValue(const ConstTuple& value, const LinkId& link, AttributeValue& out) const = 0;
  /// Every attribute record of the entry.
  virtual MutableBufferPair MakeNodeRange(const FileId& entry) const = 0;
  /// The entry's records of one name.
  virtual MutableBufferPair MakeNameRange(const FileId& entry, const std::string& name) const = 0;
  virtual bool IsAttributeKey(const ConstTuple& key) const = 0;
};

class FileAttributeKvHelperWrapper final : public FileAttributeKvHelperWrapperBase {
 public:
  /// The context and the reader are not owned and outlive the wrapper. The
  /// record helper and the attribute crypto manager are made for the version
  /// (the unknown version is the kelsum context's).
  FileAttributeKvHelperWrapper(FsCryptoContextBase& context, DataStreamReaderBase& reader, KelsumVersion version);
  ~FileAttributeKvHelperWrapper() override;

  Tuple MakeKey(const FileId& entry, const std::string& name, AttributeVisibility visibility) const override;
  Tuple MakeInlineValue(const SetAttributeHelper& request, MemRange bytes) const override;
  Tuple MakeStreamValue(const FileId& stream) const override;
  void ParseRecord(const ConstTuple& key, const ConstTuple& value, const LinkId& link, FsEntryAttribute& attribute,
                   MutableBuffer* out) const override;
  void ParseNameAndSize(const ConstTuple& key, const ConstTuple& value, FsEntryAttribute& attribute,
                        uint64_t& size) const override;
  void ParseKey(const ConstTuple& key, FsEntryAttribute& attribute) const override;
  MutableBuffer ParseEntryValue(const ConstTuple& stored, const FsEntry& entry) const override;
  void ParseValue(const ConstTuple& value, const LinkId& link, AttributeValue& out) const override;
  MutableBufferPair MakeNodeRange(const FileId& entry) const override;
  MutableBufferPair MakeNameRange(const FileId& entry, const std::string& name) const override;
  bool IsAttributeKey(const ConstTuple& key) const override;

 private:
  /// The plain bytes of a value: decrypted, or read whole from its stream.
  MutableBuffer PlainBytes(const ConstTuple& value, const LinkId& link) const;

  // Set at construction, never replaced.
  FsCryptoContextBase& context_;  // not owned
  DataStreamReaderBase& reader_;  // not owned
  std::unique_ptr<AttributeKvHelperBase> records_;
  std::unique_ptr<AttributeCryptoManagerBase> keys_;
};

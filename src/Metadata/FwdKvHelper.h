// The records that place an entry in the tree, newest kelsum format, keys in
// the compact encoding:
//   directory entry  (u8 2, V directory LinkId, u8 40, blob name hash)
//   parent link      (u8 2, V entry LinkId, u8 30, V directory id, blob 8-byte name tag)
//   link record      (u8 2, V FileId, u8 25, V LinkId) -> ()
// The directory-entry value, eight elements:
//   0 blob   encrypted name
//   1 tuple  (V LinkId, V FileId)
//   2 u8     entry type
//   3 blob   wrapped entry key
//   4 blob   wrapped forward key, or "__empty__" for a non-directory
//   5 blob   wrapped backward key
//   6 blob   encrypted link target, or "__empty__"
//   7 u8     shared flag, 0 or 1
// A parent link is derived from each directory entry and carries the same
// value, so that a walk up the tree finds every wrapped key and the encrypted
// name without reading the directory.
//
// Values arrive from other clients through the hub: the decoders check the
// shape and refuse anything else with KeyValueParseException.
#pragma once

#include <cstdint>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Client/FsEntryType.h"
#include "Metadata/KvHelpers/KvTypes.h"

/// The fields of a new directory-entry value. An empty wrapped forward key or
/// link target is stored as "__empty__".
struct FwdValueParams {
  MemRange encryptedName;
  LinkId linkId;
  FileId fileId;
  FsEntry::Type type = FsEntry::Type::None;
  MemRange wrappedEntryKey;
  MemRange wrappedFwdKey;
  MemRange wrappedBwdKey;
  MemRange encryptedLinkTarget;
  bool shared = false;
};

/// What to decode from a directory-entry value: one optional output per
/// field; a null pointer asks for nothing there. A "__empty__" element gives
/// an empty buffer.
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

/// Stateless; any thread.
class FwdKvHelper {
 public:
  static constexpr uint8_t kLinkRecordKind = 25;
  static constexpr uint8_t kParentLinkKind = 30;
  static constexpr uint8_t kDirEntryKind = 40;
  /// The name tag of a parent link, the start of the name hash.
  static constexpr size_t kNameTagSize = 8;
  /// The nonce of an entry's texts: the name tag and four zero bytes.
  static constexpr size_t kNonceSize = 12;

  // ---- Values -----------------------------------------------------------

  static Tuple MakeValue(const FwdValueParams& params);
  /// Fills the outputs asked for. Throws KeyValueParseException
  /// ("FwdKvHelper::ParseValue" and the failed condition) unless the value
  /// has the eight elements of their types.
  static void ParseValue(const ConstTuple& value, const KvValueOutputs& outputs);
  /// The entry's FileId, the second identifier of element 1.
  static FileId GetFileId(const ConstTuple& value);
  static bool IsShared(const ConstTuple& value);
  /// Rewrites element 7 as a one-byte 0 or 1; the value must decode.
  static void SetShared(Tuple* value, bool shared);

  // ---- Directory entries ------------------------------------------------

  /// (2, directory, 40, name hash).
  static Tuple MakeChildKey(const FileId& directory, MemRange nameHash);
  /// (2, directory, 40).
  static Tuple MakeDirPrefix(const FileId& directory);
  /// (2, directory, 40, "__min__") to (2, directory, 40, "__max__").
  static MutableBufferPair MakeChildrenRange(const FileId& directory);
  /// Element 0 is 2, element 2 is 40, four elements. False for bytes that
  /// are no tuple.
  static bool IsChildKey(const ConstTuple& key);
  /// The directory (element 1) and the name hash (element 3), each output
  /// optional. Throws KeyValueParseException ("FwdKvHelper::ParseChildKey")
  /// for a key that is no directory-entry key.
  static void ParseChildKey(const ConstTuple& key, FileId* directory, MutableBuffer* nameHash);
  /// The 12-byte nonce of a name hash: its first 8 bytes (fewer when it is
  /// shorter), then zero bytes.
  static std::string MakeNonce(MemRange nameHash);

  // ---- Parent links -----------------------------------------------------

  /// (2, entry, 30, "__min__") to (2, entry, 30, "__max__").
  static MutableBufferPair MakeParentLinkRange(const FileId& entry);
  /// Element 0 is 2, element 2 is 30, five elements.
  static bool IsParentLinkKey(const ConstTuple& key);
  /// The parent (element 3) and the 12-byte nonce made from the name tag
  /// (element 4), each optional. Throws KeyValueParseException
  /// ("FwdKvHelper::ParseParentLinkKey") for any other key.
  static void ParseParentLinkKey(const ConstTuple& key, FileId* parent, std::string* nonce);
  /// The parent link that a directory-entry record implies: key (2, LinkId
  /// of the value, 30, directory of the key, first 8 bytes of the name
  /// hash), the same value. An empty KeyValue for any other record and for
  /// one that does not decode: records from other clients must not stop the
  /// commit that carries them.
  static KeyValue DeriveParentLink(const ConstKeyValue& record);

  // ---- Node records -----------------------------------------------------

  /// (2, FileId, 25, LinkId).
  static Tuple MakeLinkRecordKey(const FileId& file, const LinkId& link);
  /// The records of a node itself: from (2, id, 10, "__min__") to (2, id,
  /// 25, "__max__"): attributes, base pointer, metadata and link records;
  /// not its parent links (30) nor its children (40).
  static MutableBufferPair MakeNodeRange(const FileId& id);
};

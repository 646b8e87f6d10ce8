// Path records of kelsum versions below V4, as stored (names and keys stay
// sealed here; the crypto context seals and opens them):
//   forward   (u8 3, u8 1, Version parent, blob name token)
//             -> (string iv, blob sealed name, Version entry, u8 type)
//   backward  (u8 3, u8 2, Version entry)
//             -> (Version parent, string iv, blob sealed name,
//                 blob sealed entry key or empty, tuple of share uuids)
//   link      (u8 3, u8 3, Version entry)
//             -> (string iv, blob sealed target)
// An entry has one identifier: its LinkId and FileId are the same value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FsEntry.h"

namespace V3 {

/// The fields of a forward value.
struct PathFwdFields {
  std::string iv;
  std::string sealedName;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
};

/// The fields of a backward value.
struct PathBwdFields {
  FileId parent;
  std::string iv;
  std::string sealedName;
  /// Empty when the record holds no entry key.
  std::string sealedKey;
  std::vector<boost::uuids::uuid> shares;
};

/// Stateless; any thread. Records come from other clients: every parser
/// checks the shape and throws KeyValueParseException on a record that does
/// not have it.
class PathKvHelper {
 public:
  static constexpr uint8_t kPathKeyPrefix = 3;
  static constexpr uint8_t kFwdKind = 1;
  static constexpr uint8_t kBwdKind = 2;
  static constexpr uint8_t kLinkKind = 3;

  /// (3, "__min__") .. (3, "__max__"): every path record.
  static MutableBufferPair GetKeyRange();
  static bool IsPathKey(const ConstTuple& key);
  /// Element 1 of a path key; 0 for any other key.
  static uint8_t GetPathKeyType(const ConstTuple& key);
  static bool IsFwdKey(const ConstTuple& key) { return GetPathKeyType(key) == kFwdKind; }
  static bool IsBwdKey(const ConstTuple& key) { return GetPathKeyType(key) == kBwdKind; }

  static Tuple MakeFwdKey(const FileId& parent, MemRange nameToken);
  /// (3, 2, id).
  static Tuple MakeIdKeyTuple(const FileId& id);
  /// (3, 3, id).
  static Tuple MakeLinkKey(const FileId& id);
  /// The forward records of a directory's children.
  static MutableBufferPair MakeChildRange(const FileId& directory);

  static Tuple MakeFwdValue(const PathFwdFields& fields);
  static Tuple MakeBwdValue(const PathBwdFields& fields);
  static Tuple MakeLinkValue(const std::string& iv, const std::string& sealedTarget);

  static void ParseFwdKey(const ConstTuple& key, FileId* parent, std::string* nameToken);
  static PathFwdFields ParseFwdValue(const ConstTuple& value);
  static FileId ParseBwdKey(const ConstTuple& key);
  /// The share list is read only when `withShares`.
  static PathBwdFields ParseBwdValue(const ConstTuple& value, bool withShares = true);
  static FileId GetBwdParentId(const ConstTuple& value);
  static std::vector<boost::uuids::uuid> BwdGetSharedTo(const ConstTuple& value);
  /// The backward value with its share list replaced.
  static Tuple BwdSetSharedTo(const ConstTuple& value, const std::vector<boost::uuids::uuid>& shares);
  static FileId ParseLinkKey(const ConstTuple& key);
  static void ParseLinkValue(const ConstTuple& value, std::string* iv, std::string* sealedTarget);
};

}  // namespace V3

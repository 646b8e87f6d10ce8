// The stored layout of access entries (a principal's grant on a directory,
// keyed in the clear, its value encrypted for the principal) and of the
// authorisation index entries that mirror them by directory. Stored data
// shared with the hub and every client of a kelsum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "Platform/SecureString.h"

namespace Auth {

/// The first key element of the authorisation index.
inline constexpr uint8_t kAuthIndexPrefix = 0x81;
/// Element 1 of an access-entry key.
inline constexpr uint8_t kAccessEntryKind = 2;

/// A key range as its two serialised bounds (begin, end).
using KeyRangeBytes = std::pair<Tuple, Tuple>;

/// Keys [prefix, 2, principal id, FileId]; values, in plain form, [1, name,
/// access key, permissions word, second key when there is one]. The prefix
/// is fixed at construction.
class AccessKvHelper {
 public:
  explicit AccessKvHelper(uint8_t prefix) : prefix_(prefix) {}

  uint8_t GetPrefix() const { return prefix_; }

  Tuple MakeAccessEntryKey(const PrincipalId& principal, const FileId& fileId) const;
  /// Element 0 is this prefix and element 1 is 2; bytes that do not form a
  /// tuple are no such key. A key without any element throws the tuple
  /// iterator's std::out_of_range.
  bool IsAccessEntryKey(const ConstTuple& key) const;

  KeyRangeBytes PrefixRange() const;
  KeyRangeBytes EntriesRange() const;
  KeyRangeBytes PrincipalEntriesRange(const PrincipalId& principal) const;

  /// Whether a plain value can be read: a well-formed tuple of at least four
  /// elements with a text at 1, bytes at 2, a number at 3 and, when there is
  /// a fifth, bytes there. Values come from other clients through the hub;
  /// the readers below read only values that pass.
  static bool IsEntryValue(const ConstTuple& value);
  /// The plain value; the name element is empty when there is no name.
  static Tuple MakeEntryValue(const std::optional<std::string>& name, const SecureString& accessKey,
                              const Permissions& permissions, const std::optional<SecureString>& secondKey);
  static std::string ReadEntryName(const ConstTuple& value);
  static SecureString ReadEntryKey(const ConstTuple& value);
  /// The low eight bits of element 3.
  static Permissions ReadEntryPermissions(const ConstTuple& value);
  /// Element 4 when the value has more than four elements.
  static std::optional<SecureString> ReadEntrySecondKey(const ConstTuple& value);
  /// Replace one element; every other element stays byte for byte.
  static void SetEntryName(Tuple& value, const std::string& name);
  static void SetEntryPermissions(Tuple& value, const Permissions& permissions);

  static PrincipalId ReadKeyPrincipal(const ConstTuple& key);
  static FileId ReadKeyFileId(const ConstTuple& key);

 private:
  uint8_t prefix_;
};

/// The key-space code of access entries: 16 for format versions above 6
/// (compared unsigned), else 6.
uint8_t KeyFormatForKelsumVersion(uint16_t version);
/// The key helper of that version's code.
AccessKvHelper KeyFormatForKelsumVersion(KelsumVersion version);
/// IsAccessEntryKey of the key helper of that version.
bool IsAccessEntryKey(KelsumVersion version, const ConstTuple& key);
/// IsAccessEntryKey of the key helper of that key-space code: how the user
/// session, which knows its code, tells remote share changes.
bool IsAccessEntryKey(uint8_t keyFormat, const ConstTuple& key);
/// [code, __min__] to [code, __max__]: every access-entry key of the code,
/// with the other records sharing its first element.
KeyRangeBytes AccessEntryKeyRange(uint8_t keyFormat);

// The free forms of the key helper's builders and readers, for callers that
// hold a key-space code rather than a helper.

/// [code, 2, principal id, FileId].
Tuple MakeAccessEntryKey(uint8_t keyFormat, const PrincipalId& principal, const FileId& fileId);
/// [1, name, key material, permissions word, further key material when
/// given]; an empty name stands for no name.
Tuple MakeAccessEntryValue(const std::string& name, const SecureString& keyMaterial, const Permissions& permissions,
                           const std::optional<SecureString>& furtherKeyMaterial);
/// Element 2 of an access-entry key or of an index key: the principal id.
PrincipalId AccessKeyGetField2(const ConstTuple& key);
/// Element 3 of an access-entry key.
FileId AccessKeyGetFileId(const ConstTuple& key);
/// Element 1 of a plain value, copied; the empty element gives "".
std::string AccessValueGetName(const ConstTuple& value);
/// The low byte of element 3 of a plain value.
Permissions AccessValueGetPermissions(const ConstTuple& value);
/// Replace element 3 with the permissions as an eight-byte word.
void AccessValueSetPermissions(Tuple& value, const Permissions& permissions);
/// Replace element 1 with the name.
void AccessValueSetName(Tuple& value, const std::string& name);

/// [0x81, FileId, principal id].
Tuple MakeAuthIndexKey(const PrincipalId& principal, const FileId& fileId);
/// Element 2 of an index key.
PrincipalId AuthIndexKeyPrincipal(const ConstTuple& key);
/// [0x81, __min__] to [0x81, __max__].
KeyRangeBytes AuthIndexRange();
/// [0x81, FileId, __min__] to [0x81, FileId, __max__].
KeyRangeBytes AuthIndexFileRange(const FileId& fileId);

// The index under the names its readers outside access management use.
inline Tuple MakeAccessIndexKey(const PrincipalId& principal, const FileId& fileId) {
  return MakeAuthIndexKey(principal, fileId);
}
inline KeyRangeBytes AccessIndexRangeForFile(const FileId& fileId) { return AuthIndexFileRange(fileId); }
inline KeyRangeBytes AccessIndexRange() { return AuthIndexRange(); }

}  // namespace Auth

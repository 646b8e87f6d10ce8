// fuzz-links: Auth
// Feeds outside bytes to the readers of access entries and of the
// authorisation index (entry keys, plain entry values, index keys, the
// index builder), which arrive from other clients through the hub. The first
// byte picks the kelsum version (bit 0: 6, else 11); the rest is the record,
// read as key and as plain value. A malformed key may only be refused with
// the tuple readers' std::out_of_range or std::runtime_error, a malformed
// value only by the value check; nothing may crash or read outside the
// input. What decodes must encode to a record that
// decodes the same, and an entry's index key must name its principal and
// directory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "FuzzCheck.h"

namespace {

template <typename Read>
void Refusable(Read&& read) {
  try {
    read();
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  }
}

void ReadKey(const Auth::AccessKvHelper& helper, const ConstTuple& record) {
  static const MetaStoreIndexBuilder index = Auth::AuthIndexBuilder::GetBuilderFunc();
  Refusable([&] {
    if (!helper.IsAccessEntryKey(record)) {
      Check(index.builder(ConstKeyValue(record, ConstTuple())).first.DataSize() == 0);
      return;
    }
    const Auth::PrincipalId principal = Auth::AccessKeyGetField2(record);
    const FileId directory = Auth::AccessKeyGetFileId(record);
    const Tuple indexKey = index.builder(ConstKeyValue(record, ConstTuple())).first;
    Check(index.filter(indexKey));
    Check(Auth::AuthIndexKeyPrincipal(indexKey) == principal);
    Check(ConstTuple::Compare(indexKey, Auth::MakeAuthIndexKey(principal, directory), true) == 0);
    const Tuple again = helper.MakeAccessEntryKey(principal, directory);
    Check(helper.IsAccessEntryKey(again));
    Check(Auth::AccessKeyGetField2(again) == principal && Auth::AccessKeyGetFileId(again) == directory);
  });
  Refusable([&] { (void)index.filter(record); });
}

// Only a value that passes the check is read, and it reads without failing.
void ReadValue(const ConstTuple& record) {
  if (!Auth::AccessKvHelper::IsEntryValue(record)) {
    return;
  }
  const std::string name = Auth::AccessValueGetName(record);
  const SecureString key = Auth::AccessKvHelper::ReadEntryKey(record);
  const Permissions permissions = Auth::AccessValueGetPermissions(record);
  const std::optional<SecureString> second = Auth::AccessKvHelper::ReadEntrySecondKey(record);
  Tuple again = Auth::MakeAccessEntryValue(name, key, permissions, second);
  Check(Auth::AccessKvHelper::IsEntryValue(again));
  Check(Auth::AccessValueGetName(again) == name);
  Check(Auth::AccessKvHelper::ReadEntryKey(again) == key);
  Check(Auth::AccessValueGetPermissions(again) == permissions);
  Check(Auth::AccessKvHelper::ReadEntrySecondKey(again) == second);
  Auth::AccessValueSetName(again, name + "x");
  Auth::AccessValueSetPermissions(again, Permissions(uint64_t{0x1FF}));
  Check(Auth::AccessKvHelper::IsEntryValue(again));
  Check(Auth::AccessKvHelper::ReadEntryKey(again) == key);
  Check(Auth::AccessKvHelper::ReadEntrySecondKey(again) == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const KelsumVersion version = (data[0] & 1) != 0 ? KelsumVersion::V6 : KelsumVersion::V11;
  GetKelsumContext() = KelsumContext(version);
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data + 1, data + size);
  const ConstTuple record(bytes.data(), bytes.size());
  ReadKey(Auth::KeyFormatForKelsumVersion(version), record);
  ReadValue(record);
  return 0;
}

// fuzz-links: MetaStoreCommon
// Feeds outside bytes (from the hub or from disk) to the boxed key and value
// parsers, in both id layouts, and reads every part a stage reads first: the
// index number, the inner key, the plain value, the times and the state, the
// text forms, comparisons and copies. A malformed input may only come out
// bad and throw BadValueException at its first read; nothing may crash or
// read outside the input. The one other exception allowed is the tuple
// comparison's refusal of an `__any_suffix__` element.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/VersionState.h"
#include "FuzzCheck.h"

namespace {

template <typename Read>
void ExpectBadOrRead(bool bad, Read&& read) {
  try {
    read();
    Check(!bad);
  } catch (const BadValueException&) {
    // Also a well-formed value whose element 1 to 3 holds the wrong kind.
  }
}

void ReadKey(const ConstTuple& bytes) {
  const ConstBoxedKey key = ConstBoxedKey::Parse(bytes);
  const bool bad = key.IsBad();
  try {
    const uint8_t index = key.GetIndexId();
    const ConstTuple& inner = key.Unbox();
    Check(!bad);
    Check(key.GetBoxedTuple().DataSize() == bytes.DataSize());
    Check(inner.DataSize() <= bytes.DataSize());
    inner.Size();
    inner.ToString();
    Check(key.IsInnerKeyEmpty() == (inner.DataSize() == 0));
    try {
      Check(BoxedKey(index, inner) == key);
    } catch (const InvalidArgumentException&) {
    }
  } catch (const BadValueException&) {
    Check(bad);
  }
  key.ToString();
  const BoxedKey copy(key);
  Check(copy.IsBad() == bad);
  try {
    Check(copy == key);
    Check(!(copy < key) && !(key < copy));
  } catch (const InvalidArgumentException&) {
  }
}

void ReadValue(const ConstTuple& bytes) {
  const ConstBoxedValue value = ConstBoxedValue::Parse(bytes);
  const bool bad = value.IsBad();
  Check(!value.IsDeleted() || bad);
  ExpectBadOrRead(bad, [&] {
    const ConstTuple plain = value.Unbox();
    Check(plain.DataSize() < bytes.DataSize());
    plain.Size();
    plain.ToString();
  });
  ExpectBadOrRead(bad, [&] { value.GetSecondElement(); });
  ExpectBadOrRead(bad, [&] { value.GetThirdElement(); });
  ExpectBadOrRead(bad, [&] { value.GetFourthElementByte(); });
  ExpectBadOrRead(bad, [&] {
    IsVerLive(value);
    IsVerDeleted(value);
    GetSTimeOrZero(value);
    ReadVersionValue(value);
  });
  value.ToString();
  const BoxedValue copy = BoxedValue::FromConstBoxedValue(value);
  try {
    Check(copy == value);
  } catch (const InvalidArgumentException&) {
  }
  if (!bad) {
    ExpectBadOrRead(false, [&] {
      BoxedValue stamped(value.Unbox(), &value);
      stamped.SetSecondElement(Version(1, 1));
      stamped.SetFourthElementByte(1);
      Check(IsVerDeleted(stamped));
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data, data + size);
  for (KeyStackVersion layout : {KeyStackUnknown, KeyStackV3}) {
    CurrentKeyStackVersion() = layout;
    const ConstTuple tuple(bytes.data(), bytes.size());
    ReadKey(tuple);
    ReadValue(tuple);
    const BoxedKeyValue entry(tuple, tuple);
    entry.ToString();
  }
  return 0;
}

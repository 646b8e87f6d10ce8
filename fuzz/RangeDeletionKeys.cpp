// fuzz-links: MetaStoreCommon
// Feeds outside bytes (a key of a client's pushed transaction, as the hub
// reads it) to the reading of a key that names a deleted range. Any key may
// come: a malformed one, or one of any other kind, names no range; one that
// names a range gives a range of two well-formed application keys, whose
// naming key names that same range again. Nothing may crash or read outside
// the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/RangeDeletion.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data, data + size);
  const ConstTuple tuple(bytes.data(), bytes.size());
  const ConstBoxedKey key = ConstBoxedKey::Parse(tuple);
  const std::optional<BoxedRange> range = RangeDeletion::RangeOf(key);
  if (!range) {
    return 0;
  }
  Check(!key.IsBad() && key.GetIndexId() == BoxedIndex::App);
  Check(range->GetBegin().GetIndexId() == BoxedIndex::App && range->GetEnd().GetIndexId() == BoxedIndex::App);
  Check(range->GetBegin().Unbox().IsValid() && range->GetEnd().Unbox().IsValid());
  range->ToString();
  const std::optional<BoxedRange> again = RangeDeletion::RangeOf(RangeDeletion::MakeKey(*range));
  Check(again.has_value() && *again == *range);
  return 0;
}

#include "Metadata/KvHelpers/LastActivityKvHelper.h"

#include "Common/Tuple/TupleElement.h"

namespace {

constexpr uint8_t kLastActivityPrefix = 15;

}  // namespace

Tuple MakeLastActivityKey(const std::string& first, const std::string& second, uint32_t number) {
  Tuple key;
  key.Append(TupleElement(kLastActivityPrefix)).Append(TupleElement(first)).Append(TupleElement(second));
  key.Append(TupleElement(number));
  return key;
}

Tuple MakeLastActivityValue(uint64_t milliseconds) {
  Tuple value;
  value.Append(TupleElement(milliseconds));
  return value;
}

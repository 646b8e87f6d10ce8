#include "MetaStore/Common/BoxedKeyValue.h"

#include <ostream>
#include <utility>

#include "MetaStore/Common/VersionState.h"

BoxedKeyValue::BoxedKeyValue(BoxedKey&& key, BoxedValue&& value) noexcept
    : BoxedKey(std::move(key)), value_(std::move(value)) {}

BoxedKeyValue::BoxedKeyValue(const ConstBoxedKey& key, const ConstBoxedValue& value)
    : BoxedKey(key), value_(BoxedValue::FromConstBoxedValue(value)) {}

BoxedKeyValue::BoxedKeyValue(const ConstTuple& boxedKey, const ConstTuple& boxedValue)
    : BoxedKey(BoxedKey::FromTuple(boxedKey)), value_(BoxedValue::FromTuple(boxedValue)) {}

BoxedKeyValue BoxedKeyValue::Make(uint8_t index, const ConstTuple& plainKey, const ConstTuple& plainValue,
                                  const BoxedKeyValue* base) {
  return BoxedKeyValue(BoxedKey(index, plainKey),
                       BoxedValue(plainValue, base != nullptr ? &base->GetValue() : nullptr));
}

Version BoxedKeyValue::GetVersion() const { return GetMTime(value_); }

uint64_t BoxedKeyValue::GetSize() const {
  const uint64_t keySize = IsBad() ? 0 : GetBoxedTuple().DataSize();
  const uint64_t valueSize = value_.IsBad() ? 0 : value_.GetBoxedTuple().DataSize();
  return keySize + valueSize;
}

std::string BoxedKeyValue::ToString() const { return ConstBoxedKey::ToString() + " -> " + value_.ToString(); }

std::ostream& operator<<(std::ostream& stream, const BoxedKeyValue& entry) { return stream << entry.ToString(); }

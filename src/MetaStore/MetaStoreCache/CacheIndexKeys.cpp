#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"

#include "Common/Tuple/Tuple.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"

namespace {

// Records come from disk: an element that is not there reads as the empty
// element (0 for numbers, the empty tuple for nested keys) instead of throwing.
TupleElement ElementOr(const ConstTuple& tuple, uint64_t index) {
  if (tuple.Size() <= index) {
    return TupleElement();
  }
  return tuple.Get(index);
}

ConstTuple InnerOf(const ConstBoxedKey& key) {
  if (key.IsBad() || key.IsInnerKeyEmpty()) {
    return ConstTuple();
  }
  return key.Unbox();
}

ConstTuple PlainOf(const ConstBoxedValue& value) {
  if (value.IsBad() || value.IsDeleted()) {
    return ConstTuple();
  }
  return value.Unbox();
}

BoxedKey NestedKey(const ConstTuple& inner, uint64_t index) {
  return BoxedKey::FromTuple(ConstTuple(ElementOr(inner, index)));
}

// A value whose plain value is the empty tuple: a live record, unlike the
// deletion request that boxing an empty plain value makes. Element 0 takes
// the compact form, as every boxed value's does; entries written earlier in
// the fixed form parse as the same empty record, so stores holding them read
// on unchanged.
BoxedValue EmptyRecordValue() {
  Tuple boxed;
  boxed.AppendCompact(TupleElement(ConstTuple()));
  return BoxedValue::FromTuple(boxed);
}

BoxedKeyValue TimeIndexRecord(uint8_t index, const ConstBoxedKey& cacheRangeKey, uint64_t cacheTime) {
  const ConstTuple inner = InnerOf(cacheRangeKey);
  Tuple key;
  key.Append(TupleElement(cacheTime));
  key.Append(ElementOr(inner, 1));
  key.Append(ElementOr(inner, 0));
  return BoxedKeyValue(BoxedKey(index, key), EmptyRecordValue());
}

BoxedRange SameTime(uint8_t index, uint64_t cacheTime) {
  Tuple begin;
  begin.Append(TupleElement(cacheTime));
  begin.Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement(cacheTime));
  end.Append(TupleElement::Max());
  return BoxedRange(BoxedKey(index, begin), BoxedKey(index, end));
}

BoxedKey Marker(uint8_t index, const TupleElement& marker) {
  Tuple inner;
  inner.Append(marker);
  return BoxedKey(index, inner);
}

}  // namespace

namespace CacheIndexKeys {

BoxedKey CacheRangeKey(const BoxedRange& range) {
  Tuple inner;
  inner.Append(TupleElement(range.GetEnd().GetBoxedTuple()));
  inner.Append(TupleElement(range.GetBegin().GetBoxedTuple()));
  return BoxedKey(BoxedIndex::CacheRange, inner);
}

BoxedKeyValue CacheRangeRecord(const BoxedRange& range, uint64_t cacheTime, CacheRangeState state) {
  Tuple value;
  value.Append(TupleElement(cacheTime));
  value.Append(TupleElement(static_cast<uint8_t>(state)));
  return BoxedKeyValue(CacheRangeKey(range), BoxedValue(value));
}

BoxedRange RangeOfCacheRangeKey(const ConstBoxedKey& key) {
  const ConstTuple inner = InnerOf(key);
  return BoxedRange(NestedKey(inner, 1), NestedKey(inner, 0));
}

std::pair<ConstBoxedKey, ConstBoxedKey> EndsOfCacheRangeKey(const ConstBoxedKey& key) {
  const ConstTuple inner = InnerOf(key);
  return {ConstBoxedKey::Parse(ConstTuple(ElementOr(inner, 1))),
          ConstBoxedKey::Parse(ConstTuple(ElementOr(inner, 0)))};
}

uint64_t CacheTimeOfValue(const ConstBoxedValue& value) { return ElementOr(PlainOf(value), 0).GetUInt64(); }

CacheRangeState StateOfValue(const ConstBoxedValue& value) {
  const TupleElement element = ElementOr(PlainOf(value), 1);
  if (element.GetType() != TupleElementType::UInt8) {
    return CacheRangeState::Floating;
  }
  const uint8_t state = element.GetUInt8();
  if (state == static_cast<uint8_t>(CacheRangeState::SoftPin)) {
    return CacheRangeState::SoftPin;
  }
  if (state == static_cast<uint8_t>(CacheRangeState::HardPin)) {
    return CacheRangeState::HardPin;
  }
  return CacheRangeState::Floating;
}

BoxedRange CacheRangesFrom(const ConstBoxedKey& key) {
  // Every cache read and registration asks for this range: the end is made
  // once, the begin in one buffer.
  static const BoxedKey kEnd = Marker(BoxedIndex::CacheRange, TupleElement::Max());
  const TupleElement index(BoxedIndex::CacheRange);
  const TupleElement nested(key.GetBoxedTuple());
  Tuple boxed;
  boxed.Reserve(index.GetSerializedSize() + nested.GetSerializedSize());
  boxed.Append(index).Append(nested);
  return BoxedRange(BoxedKey(std::move(boxed)), BoxedKey(kEnd));
}

BoxedRange AllCacheRanges() { return BoxedRange::WholeIndex(BoxedIndex::CacheRange); }

BoxedKeyValue FloatingRecord(const ConstBoxedKey& cacheRangeKey, uint64_t cacheTime) {
  return TimeIndexRecord(BoxedIndex::Floating, cacheRangeKey, cacheTime);
}

BoxedKeyValue SoftPinRecord(const ConstBoxedKey& cacheRangeKey, uint64_t cacheTime) {
  return TimeIndexRecord(BoxedIndex::SoftPin, cacheRangeKey, cacheTime);
}

BoxedKeyValue HardPinRecord(const ConstBoxedKey& cacheRangeKey, uint64_t cacheTime) {
  return TimeIndexRecord(BoxedIndex::HardPin, cacheRangeKey, cacheTime);
}

BoxedRange RangeOfTimeIndexKey(const ConstBoxedKey& key) {
  const ConstTuple inner = InnerOf(key);
  return BoxedRange(NestedKey(inner, 1), NestedKey(inner, 2));
}

uint64_t CacheTimeOfKey(const ConstBoxedKey& key) { return ElementOr(InnerOf(key), 0).GetUInt64(); }

BoxedRange AllFloating() { return BoxedRange::WholeIndex(BoxedIndex::Floating); }

BoxedRange FloatingAt(uint64_t cacheTime) { return SameTime(BoxedIndex::Floating, cacheTime); }
BoxedRange SoftPinAt(uint64_t cacheTime) { return SameTime(BoxedIndex::SoftPin, cacheTime); }
BoxedRange HardPinAt(uint64_t cacheTime) { return SameTime(BoxedIndex::HardPin, cacheTime); }

BoxedRange FloatingPrefix(uint64_t cacheTime) {
  Tuple inner;
  inner.Append(TupleElement(cacheTime));
  return BoxedRange::Prefix(BoxedKey(BoxedIndex::Floating, inner));
}

BoxedRange AllPins() {
  return BoxedRange(Marker(BoxedIndex::SoftPin, TupleElement::Min()),
                    Marker(BoxedIndex::HardPin, TupleElement::Max()));
}

BoxedKey StaleTimeKey() { return Marker(BoxedIndex::StaleTime, TupleElement(BoxedIndex::StaleTime)); }

BoxedValue StaleTimeValue(uint64_t staleCacheTime) {
  Tuple value;
  value.Append(TupleElement(staleCacheTime));
  return BoxedValue(value);
}

uint64_t StaleTimeOfValue(const ConstBoxedValue& value) { return ElementOr(PlainOf(value), 0).GetUInt64(); }

BoxedKey CountersKey() { return Marker(BoxedIndex::Counters, TupleElement(uint32_t{0})); }

BoxedKeyValue CountersRecord(uint64_t rangeCount, uint64_t pinnedCount) {
  Tuple value;
  value.Append(TupleElement(rangeCount));
  value.Append(TupleElement(pinnedCount));
  return BoxedKeyValue(CountersKey(), BoxedValue(value));
}

std::pair<uint64_t, uint64_t> CountersOfValue(const ConstBoxedValue& value) {
  const ConstTuple plain = PlainOf(value);
  return {ElementOr(plain, 0).GetUInt64(), ElementOr(plain, 1).GetUInt64()};
}

BoxedKeyValue CacheTimeIndexEntry(const ConstBoxedKey& key, const ConstBoxedValue& value) {
  if (key.IsBad() || key.IsInnerKeyEmpty() || key.GetIndexId() != BoxedIndex::CacheRange) {
    return BoxedKeyValue();
  }
  if (!IsCacheableKey(RangeOfCacheRangeKey(key).GetBegin())) {
    return BoxedKeyValue();
  }
  const uint64_t cacheTime = CacheTimeOfValue(value);
  switch (StateOfValue(value)) {
    case CacheRangeState::SoftPin:
      return SoftPinRecord(key, cacheTime);
    case CacheRangeState::HardPin:
      return HardPinRecord(key, cacheTime);
    case CacheRangeState::Floating:
      break;
  }
  return FloatingRecord(key, cacheTime);
}

bool IsCacheTimeIndexKey(const ConstBoxedKey& key) {
  return !key.IsBad() && key.GetIndexId() == BoxedIndex::Floating;
}

StageIndexBuilder MakeCacheTimeIndexBuilder() { return StageIndexBuilder{IsCacheTimeIndexKey, CacheTimeIndexEntry}; }

}  // namespace CacheIndexKeys

bool IsCacheableKey(const ConstBoxedKey& key) {
  if (key.IsBad()) {
    return false;
  }
  const uint8_t index = key.GetIndexId();
  return index == BoxedIndex::App || index == BoxedIndex::SnapView;
}

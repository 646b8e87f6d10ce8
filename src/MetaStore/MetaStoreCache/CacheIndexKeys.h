// The cache's own bookkeeping records in the local metadata store, under the
// reserved indices 81 to 86 of the boxed key space:
//
//   CacheRange (81)  (81, end key, begin key)        -> (cache time, state)
//   Floating   (82)  (82, cache time, begin, end)    -> ()
//   SoftPin    (83)  as Floating
//   HardPin    (84)  as Floating
//   StaleTime  (85)  (85, 85 as one byte)             -> (stale cache time)
//   Counters   (86)  (86, 0 as four bytes)            -> (ranges, pinned ranges)
//
// Range keys are whole boxed keys stored as one nested-tuple element; values
// are the plain values of boxed values. CacheRange records sort by their
// range's end, so the one record that can contain a key is the first whose
// end is not below it; the three time indices list ranges oldest first. Only
// the CacheRange, StaleTime and Counters records are written directly; the
// index stage derives the Floating, SoftPin and HardPin entries through
// MakeCacheTimeIndexBuilder.
//
// A cache time is the cache's logical clock, not a wall-clock time: larger
// means more recently fetched or used.
//
// Readers take records from the local store, so they never read past the
// bytes: a missing or mistyped element reads as 0 (a state as Floating), a
// nested key that is not a boxed key parses as a bad key. Stateless; free
// functions only.
#pragma once

#include <cstdint>
#include <utility>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"

struct StageIndexBuilder;

/// The state of a registered range; SoftPin and HardPin equal the two pin
/// types (soft 0, hard 1).
enum class CacheRangeState : uint8_t { SoftPin = 0, HardPin = 1, Floating = 2 };

namespace CacheIndexKeys {

/// (81, end, begin).
BoxedKey CacheRangeKey(const BoxedRange& range);
/// The CacheRange key with the value (cache time, state).
BoxedKeyValue CacheRangeRecord(const BoxedRange& range, uint64_t cacheTime, CacheRangeState state);
/// The range of a CacheRange key: begin from inner element 1, end from 0.
BoxedRange RangeOfCacheRangeKey(const ConstBoxedKey& key);
/// The same two ends as views into the key's bytes, which must outlive
/// them: first the begin, then the end. They compare as the copies do.
std::pair<ConstBoxedKey, ConstBoxedKey> EndsOfCacheRangeKey(const ConstBoxedKey& key);
/// Value element 0 of a CacheRange record.
uint64_t CacheTimeOfValue(const ConstBoxedValue& value);
/// Value element 1 of a CacheRange record.
CacheRangeState StateOfValue(const ConstBoxedValue& value);
/// Every CacheRange record whose end is at or after the key:
/// [(81, key), (81, "__max__")].
BoxedRange CacheRangesFrom(const ConstBoxedKey& key);
/// Every key of index 81.
BoxedRange AllCacheRanges();

/// (82, 83 or 84; cache time, begin, end) -> (), begin and end taken from a
/// CacheRange key.
BoxedKeyValue FloatingRecord(const ConstBoxedKey& cacheRangeKey, uint64_t cacheTime);
BoxedKeyValue SoftPinRecord(const ConstBoxedKey& cacheRangeKey, uint64_t cacheTime);
BoxedKeyValue HardPinRecord(const ConstBoxedKey& cacheRangeKey, uint64_t cacheTime);
/// The range of a key of 82, 83 or 84: begin from inner element 1, end from 2.
BoxedRange RangeOfTimeIndexKey(const ConstBoxedKey& key);
/// Inner element 0 of a key of 82, 83 or 84.
uint64_t CacheTimeOfKey(const ConstBoxedKey& key);
/// Every key of index 82.
BoxedRange AllFloating();
/// [(i, t, "__min__"), (i, t, "__max__")]: the entries of one cache time.
BoxedRange FloatingAt(uint64_t cacheTime);
BoxedRange SoftPinAt(uint64_t cacheTime);
BoxedRange HardPinAt(uint64_t cacheTime);
/// Every key beginning with (82, t): the same entries as FloatingAt.
BoxedRange FloatingPrefix(uint64_t cacheTime);
/// [(83, "__min__"), (84, "__max__")]: every SoftPin and HardPin key.
BoxedRange AllPins();

/// (85, 85).
BoxedKey StaleTimeKey();
BoxedValue StaleTimeValue(uint64_t staleCacheTime);
uint64_t StaleTimeOfValue(const ConstBoxedValue& value);

/// (86, 0 as a four-byte integer).
BoxedKey CountersKey();
BoxedKeyValue CountersRecord(uint64_t rangeCount, uint64_t pinnedCount);
/// (range count, pinned count).
std::pair<uint64_t, uint64_t> CountersOfValue(const ConstBoxedValue& value);

/// The index entry of one record: for a CacheRange record over a cacheable
/// range, its Floating, SoftPin or HardPin entry by state (an unknown state
/// counts as Floating); for every other record the empty pair (no entry).
BoxedKeyValue CacheTimeIndexEntry(const ConstBoxedKey& key, const ConstBoxedValue& value);
/// True exactly for keys of index 82.
bool IsCacheTimeIndexKey(const ConstBoxedKey& key);
/// The two functions above, as the index stage takes them.
StageIndexBuilder MakeCacheTimeIndexBuilder();

}  // namespace CacheIndexKeys

/// Only App (1) and SnapView (62) keys are cached, touched and evicted.
bool IsCacheableKey(const ConstBoxedKey& key);

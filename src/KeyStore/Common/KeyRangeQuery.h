// The description of a range read of a tuple store: the range, the snapshot
// it addresses and the limits of what it delivers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleRange.h"

/// The snapshot id of a read of the live data.
inline constexpr uint32_t kNoSnapshotId = 0xFFFFFFFF;

/// The limits of a read: the greatest number of entries and the greatest
/// number of key and value bytes, summed.
using KeyRangeLimits = std::pair<uint64_t, uint64_t>;

/// The shared pair meaning "no limit"; code that needs to know whether a read
/// is limited compares against it.
inline constexpr KeyRangeLimits kNoKeyRangeLimits{UINT64_MAX, UINT64_MAX};

/// A range read. Derives from its range type, so a query can be handed to a
/// byte store wherever a KeyRange is expected. Copies are deep and keep the
/// creation time of the original. The stores of this area read only the
/// range, snapshotId, maxKeys and maxSize; the further options are carried
/// for the metadata store's stages.
template <typename RangeType>
class KeyRangeQueryBase : public RangeType {
 public:
  KeyRangeQueryBase(const RangeType& range, uint32_t snapshot, const KeyRangeLimits& limits = kNoKeyRangeLimits)
      : RangeType(range),
        snapshotId(snapshot),
        maxKeys(limits.first),
        maxSize(limits.second),
        creationTime(std::chrono::system_clock::now()) {}

  KeyRangeLimits GetLimits() const { return {maxKeys, maxSize}; }
  bool IsLimited() const { return GetLimits() != kNoKeyRangeLimits; }

  uint32_t snapshotId;
  uint64_t maxKeys;
  uint64_t maxSize;

  // Further options, in their fixed order, with their defaults.
  Tuple optionTuple;
  bool optionFlag1 = true;
  std::string optionText1;
  std::string optionText2;
  bool optionFlag2 = false;
  std::array<uint8_t, 16> optionId{};
  std::optional<std::string> optionText3;
  std::optional<std::string> optionText4;
  uint16_t optionNumber16 = 0;
  bool optionFlag3 = false;
  uint64_t optionNumber64 = 0;
  bool optionFlag4 = false;
  std::optional<uint64_t> optionNumber;

  /// Only what the store holds: a metadata store's cache fetches nothing it
  /// lacks for this read.
  bool localOnly = false;

  std::chrono::system_clock::time_point creationTime;
};

using KeyRangeQuery = KeyRangeQueryBase<TupleRange>;

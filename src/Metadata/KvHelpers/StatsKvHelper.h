// Kelsum statistics records, plain encoding:
//   per-node statistics key  (u8 4, u8 1, u32 node id, u8 kind[, u8 sub-kind])
//   kelsum counter key       (u8 4, u8 2, u32 counter)
//   access size by date key  (u8 4, u8 ..., u64 date, ...)
//   every value              (u64 value)
// Below key stack V3 node ids are 16 bits wide: only the low 16 bits of a
// node id are kept (still in a u32 element). Kelsums below V4 keep the
// per-node key as (u8 4, u8 1, u8 kind, u32 node id), without sub-kinds, and
// their values as the eight bytes of the number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

class BasicTypesKvHelper;
class BasicTypesKvHelperV3;

/// Immutable after construction; any thread.
class StatsKvHelperBase {
 public:
  virtual ~StatsKvHelperBase();

  /// StatsKvHelperV3 below kelsum version 4, else StatsKvHelper for the
  /// version's key stack; 0 is the kelsum context's version.
  static std::unique_ptr<StatsKvHelperBase> Create(KelsumVersion version);

  virtual Tuple CreateIOStatsKey(NodeId node, uint8_t kind, std::optional<unsigned char> subKind) const = 0;
  virtual uint8_t GetIOStatsKind(const ConstTuple& key) const = 0;
  virtual std::optional<unsigned char> GetIOStatsSubKind(const ConstTuple& key) const = 0;
  // Seven value builders, all (u64 value).
  virtual Tuple CreateIOStatsValue(uint64_t value) const = 0;
  virtual Tuple CreateDataSizeValue(uint64_t value) const = 0;
  virtual Tuple CreateEntriesNumberValue(uint64_t value) const = 0;
  virtual Tuple CreateUsedStorageValue(uint64_t value) const = 0;
  virtual Tuple CreateExternalFilesCountValue(uint64_t value) const = 0;
  virtual Tuple CreateExternalFilesSizeValue(uint64_t value) const = 0;
  virtual Tuple CreateCounterValue(uint64_t value) const = 0;
  virtual uint64_t ParseStatValue(const ConstTuple& value) const = 0;
  virtual uint64_t ParseStatValueCopy(ConstTuple value) const = 0;
  virtual Tuple CreateAccessSizeByDateValue(uint64_t size) const = 0;
  virtual uint64_t GetAccessDate(const ConstTuple& key) const = 0;
  virtual uint64_t GetAccessSize(const ConstTuple& value) const = 0;
};

/// Key stacks from V2 on. Readers throw KeyValueParseException for bytes
/// that are no tuple and the tuple iterator's std::out_of_range for a missing
/// element; element types are not checked.
class StatsKvHelper : public StatsKvHelperBase {
 public:
  /// Throws AssertionFailedException "Provided KeyStackVersion: [<n>] must
  /// be >= KeyStackV2" below KeyStackV2.
  explicit StatsKvHelper(KeyStackVersion keyStackVersion);
  ~StatsKvHelper() override;

  /// The kelsum counters, by the number that names each in its key.
  enum class Counter : uint32_t {
    DataSize = 1,
    Entries = 2,
    UsedStorage = 3,
    ExternalFilesCount = 4,
    ExternalFilesSize = 5,
  };
  /// (u8 4, u8 2, u32 counter): the record a hub keeps the counter in.
  static Tuple MakeCounterKey(Counter counter);

  // The kelsum counter keys: element 0 is 4 and element 1 is 2, element 2 the
  // counter (1 data size, 2 entries, 3 used storage; 4 external-file count
  // and 5 their size only in keys of exactly three elements). The element's
  // width is not looked at.
  static bool IsCounterKey(const ConstTuple& key);
  static bool IsDataSizeKey(const ConstTuple& key);
  static bool IsEntriesNumberKey(const ConstTuple& key);
  static bool IsUsedStorageKey(const ConstTuple& key);
  static bool IsExternalFilesCountKey(const ConstTuple& key);
  static bool IsExternalFilesSizeKey(const ConstTuple& key);

  Tuple CreateIOStatsKey(NodeId node, uint8_t kind, std::optional<unsigned char> subKind) const override;
  /// Element 3.
  uint8_t GetIOStatsKind(const ConstTuple& key) const override;
  /// Empty for a key of exactly four elements, else element 4.
  std::optional<unsigned char> GetIOStatsSubKind(const ConstTuple& key) const override;
  Tuple CreateIOStatsValue(uint64_t value) const override;
  Tuple CreateDataSizeValue(uint64_t value) const override;
  Tuple CreateEntriesNumberValue(uint64_t value) const override;
  Tuple CreateUsedStorageValue(uint64_t value) const override;
  Tuple CreateExternalFilesCountValue(uint64_t value) const override;
  Tuple CreateExternalFilesSizeValue(uint64_t value) const override;
  Tuple CreateCounterValue(uint64_t value) const override;
  /// Element 0.
  uint64_t ParseStatValue(const ConstTuple& value) const override;
  uint64_t ParseStatValueCopy(ConstTuple value) const override;
  Tuple CreateAccessSizeByDateValue(uint64_t size) const override;
  /// Element 2.
  uint64_t GetAccessDate(const ConstTuple& key) const override;
  uint64_t GetAccessSize(const ConstTuple& value) const override;

 private:
  Tuple MakeValue(uint64_t value) const;

  // Set in the constructor, then read-only.
  std::unique_ptr<BasicTypesKvHelper> basicTypes_;
  KeyStackVersion keyStackVersion_;
};

/// Kelsums below V4. Only the per-node statistics and the values have this
/// layout's form; the access-size records of later formats do not exist in
/// it (NotImplementedException).
class StatsKvHelperV3 : public StatsKvHelperBase {
 public:
  StatsKvHelperV3();
  ~StatsKvHelperV3() override;

  /// (4, 1, kind, node id); a sub-kind throws NotImplementedException.
  Tuple CreateIOStatsKey(NodeId node, uint8_t kind, std::optional<unsigned char> subKind) const override;
  /// Element 2.
  uint8_t GetIOStatsKind(const ConstTuple& key) const override;
  /// Always empty.
  std::optional<unsigned char> GetIOStatsSubKind(const ConstTuple& key) const override;
  Tuple CreateIOStatsValue(uint64_t value) const override;
  Tuple CreateDataSizeValue(uint64_t value) const override;
  Tuple CreateEntriesNumberValue(uint64_t value) const override;
  Tuple CreateUsedStorageValue(uint64_t value) const override;
  Tuple CreateExternalFilesCountValue(uint64_t value) const override;
  Tuple CreateExternalFilesSizeValue(uint64_t value) const override;
  Tuple CreateCounterValue(uint64_t value) const override;
  uint64_t ParseStatValue(const ConstTuple& value) const override;
  uint64_t ParseStatValueCopy(ConstTuple value) const override;
  Tuple CreateAccessSizeByDateValue(uint64_t size) const override;
  uint64_t GetAccessDate(const ConstTuple& key) const override;
  uint64_t GetAccessSize(const ConstTuple& value) const override;

 private:
  // Set in the constructor, then read-only.
  std::unique_ptr<BasicTypesKvHelperV3> basicTypes_;
};

// Running totals of the object-store traffic the log store causes, one
// record per client node, statistics type and optional sub-type in the
// metadata store, so that they survive restarts and sum over every node of
// the kelsum. Recording touches memory only; Flush writes the changed totals,
// one small committed batch each.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"

class BasicTypesKvHelperBase;
class StatsKvHelperBase;
class TupleKeyStore;

namespace BlockStore {

/// Six counters, recorded against one statistics type each.
struct IORequestCounters {
  uint64_t count1 = 0;
  uint64_t amount1 = 0;
  uint64_t count2 = 0;
  uint64_t amount2 = 0;
  uint64_t counter5 = 0;
  uint64_t counter6 = 0;

  friend bool operator==(const IORequestCounters&, const IORequestCounters&) = default;
};

/// The statistics type of each of the six counters, in their order.
using IORequestTypes = std::array<uint8_t, 6>;
inline constexpr IORequestTypes kRequestTypesA = {3, 2, 9, 10, 11, 12};
inline constexpr IORequestTypes kRequestTypesB = {8, 7, 13, 14, 15, 16};

struct IOStatsKey {
  uint8_t type = 0;
  std::optional<uint8_t> subType;

  friend bool operator==(const IOStatsKey&, const IOStatsKey&) = default;
  friend auto operator<=>(const IOStatsKey&, const IOStatsKey&) = default;
};

/// The kelsum-wide sums: positions 0-4 types 0, 1, 4, 5, 6; 5-10 the types
/// of kRequestTypesA; 11-16 those of kRequestTypesB; 17-22 the same with
/// sub-type 0.
struct IOStats {
  std::array<uint64_t, 23> counters{};

  /// The position of a type without sub-type, or of sub-type 0; none for a
  /// type without one.
  static std::optional<size_t> Position(uint8_t type);
  static std::optional<size_t> SubTypePosition(uint8_t type);
};

/// Belongs to the log store's actor and is used on its turns only.
class IOStatsUpdater {
 public:
  enum class EntryState : int32_t { Clean = 0, Changed = 1, Writing = 2 };

  /// The store outlives the updater. Version 0 is the kelsum context's.
  IOStatsUpdater(NodeId nodeId, TupleKeyStore* store, KelsumVersion version);
  ~IOStatsUpdater();
  IOStatsUpdater(const IOStatsUpdater&) = delete;
  IOStatsUpdater& operator=(const IOStatsUpdater&) = delete;

  /// This node's stored totals (sub-type 0 ones from kelsum version 9 on).
  void LoadAll();
  void Load(uint8_t type, std::optional<uint8_t> subType);

  void AddStat(const IOStatsKey& key, uint64_t delta);
  /// Nothing when value1 is 0; value2 only with value1.
  void AddStatPair(const IOStatsKey& key1, uint64_t value1, const IOStatsKey& key2, uint64_t value2);
  /// Type 1 counts, type 0 amounts.
  void AddTransfer(uint64_t count, uint64_t amount);
  void AddRequestCounters(const IORequestTypes& types, std::optional<uint8_t> subType,
                          const IORequestCounters& counters);
  void AddRequestCountersA(const IORequestCounters& counters);
  void AddRequestCountersB(const IORequestCounters& counters);
  void AddRequestCountersBSub0(const IORequestCounters& counters);

  /// Writes every changed total. A failing write leaves its entry changed
  /// and ends the flush with the store's exception.
  void Flush();
  /// The sums over every node's records. NotImplementedException "This
  /// operation is not implemented." for a record of a sub-type other than 0.
  IOStats GetIOStats() const;

  static void AggregateStat(uint8_t type, uint64_t value, IOStats* stats);
  static void AggregateSubStat(uint8_t type, uint8_t subType, uint64_t value, IOStats* stats);

  /// This node's total in memory, 0 when unknown.
  uint64_t Total(const IOStatsKey& key) const;

 private:
  struct Entry {
    Tuple recordKey;
    uint64_t total = 0;
    EntryState state = EntryState::Clean;
  };

  Tuple RecordKey(const IOStatsKey& key) const;

  // Set in the constructor, then read-only.
  NodeId nodeId_;
  TupleKeyStore* store_;
  KelsumVersion version_;
  std::unique_ptr<BasicTypesKvHelperBase> basicTypes_;
  std::unique_ptr<StatsKvHelperBase> stats_;
  // Owner actor only. Ordered, so that an entry added while a flush awaits
  // its store leaves the flush's position valid.
  std::map<IOStatsKey, Entry> totals_;
};

}  // namespace BlockStore

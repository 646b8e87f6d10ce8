// The plain records that cross the metadata store's stages: the query of a
// stage read, the query and result of a fetch, the store time, and the kind
// of a prefetch request.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/Iterators/StageIterator.h"

/// The bit of StageQuery::fromKeyRangeQuery that asks for the data the store
/// holds only: the metadata cache then fetches nothing it lacks.
inline constexpr uint64_t kStageQueryLocalOnly = 4;

/// A read as it passes down the stages. The options that the store's read
/// path and the synchronisation stages set are carried as plain members and
/// copied whole; this record gives them no meaning.
struct StageQuery {
  StageQuery() = default;
  StageQuery(BoxedRange&& range, uint32_t snapshotId, uint64_t maxKeys, uint64_t maxSize)
      : range(std::move(range)), snapshotId(snapshotId), maxKeys(maxKeys), maxSize(maxSize) {}
  /// The plain range boxed into index 1, with the snapshot id and limits of
  /// the query; fromKeyRangeQuery 1, with kStageQueryLocalOnly for a
  /// local-only query.
  explicit StageQuery(const KeyRangeQuery& query);

  BoxedRange range;
  /// Taken over from the caller's key-range query.
  uint32_t snapshotId = kNoSnapshotId;
  /// Bound what a stage returns (they become an IteratorLimiter's limits).
  uint64_t maxKeys = UINT64_MAX;
  uint64_t maxSize = UINT64_MAX;
  /// An encoded boxed key, or empty: when set, a reader starts there instead
  /// of at the range's begin.
  Tuple cursor;
  /// 1 when the store built the query from a key-range query.
  uint64_t fromKeyRangeQuery = 0;
  std::string optionText1;
  std::string optionText2;
  uint64_t optionNumber1 = 0;
  uint64_t optionNumber2 = 0;
  std::optional<std::string> optionText3;
  std::optional<std::string> optionText4;
  uint64_t optionNumber3 = 0;
  uint64_t optionNumber4 = 0;
  std::chrono::system_clock::time_point creationTime = std::chrono::system_clock::now();
};

/// The argument of a fetch: a stage query and the further options of the
/// synchronisation stages and the hub proxy, copied whole.
struct FetchQuery : public StageQuery {
  using StageQuery::StageQuery;

  /// The hub time the requester already knows (the version a fetch request
  /// carries): deletion records of the application's indices that are not
  /// newer stay behind.
  Version since;

  uint64_t fetchNumber1 = 0;
  uint64_t fetchNumber2 = 0;
  std::string fetchText1;
  std::string fetchText2;
  uint64_t fetchNumber3 = 0;
  uint64_t fetchNumber4 = 0;
  std::optional<std::string> fetchText3;
  std::optional<std::string> fetchText4;
  uint64_t fetchNumber5 = 0;
  uint64_t fetchNumber6 = 0;
  /// Ties together the trace events of one fetch; only read.
  uint64_t traceId = 0;
};

/// The start and the current time of a store.
struct StoreTime {
  Version start;
  Version current;
};

/// The result of a fetch: the requested range, an iterator over the result's
/// entries (may be null), the cursor a following read goes on from, and the
/// range actually covered when it differs from the requested one.
class FetchResult {
 public:
  FetchResult(BoxedRange&& requestedRange, std::unique_ptr<StageIterator>&& iterator, Tuple&& cursor) noexcept;
  FetchResult(FetchResult&&) noexcept = default;
  FetchResult& operator=(FetchResult&&) noexcept = default;

  /// The narrowed range when set, else the requested one.
  const BoxedRange& GetRange() const noexcept { return narrowedRange_ ? *narrowedRange_ : requestedRange_; }
  const BoxedRange& GetRequestedRange() const noexcept { return requestedRange_; }
  /// Sets or replaces the narrowed range.
  void SetRange(const BoxedRange& range);
  /// Whether a narrowed range is set whose end differs from the requested end.
  bool HasNarrowedEnd() const;

  /// The iterator, still owned by the result; may be null.
  StageIterator* GetIterator() const noexcept { return iterator_.get(); }
  void SetIterator(std::unique_ptr<StageIterator>&& iterator) noexcept { iterator_ = std::move(iterator); }
  /// The owning member itself, for a producer that fills it in place.
  std::unique_ptr<StageIterator>& GetIteratorSlot() noexcept { return iterator_; }
  /// The cursor: an encoded boxed key, or empty.
  const Tuple& GetTuple() const noexcept { return cursor_; }

  /// The store time of the store that produced the data (zero unless a
  /// synchroniser set it).
  const StoreTime& GetStoreTime() const noexcept { return storeTime_; }
  void SetStoreTime(const StoreTime& time) noexcept { storeTime_ = time; }

 private:
  // Destroyed in reverse: narrowed range, cursor, iterator, requested range.
  BoxedRange requestedRange_;
  std::unique_ptr<StageIterator> iterator_;
  Tuple cursor_;
  std::optional<BoxedRange> narrowedRange_;
  StoreTime storeTime_;
};

/// "StoreTime(start=<version>, current=<version>)".
std::ostream& operator<<(std::ostream& stream, const StoreTime& time);

/// Who asked for a cache prefetch.
enum class PrefetchRequestKind : uint8_t {
  ClientRequest = 0,
  PrefetchRequest = 1,
};

/// "ClientRequest", else "PrefetchRequest" (any value above 1).
std::ostream& operator<<(std::ostream& stream, PrefetchRequestKind kind);

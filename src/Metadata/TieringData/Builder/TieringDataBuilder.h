// The builders of the tiering data stamped on a file's metadata: the UTC day
// of its last access. Kelsums older than V7 keep no tiering data, so every
// builder answers the empty record for them. The ordinary builder follows the
// hub time of the client; the instrumented one keeps a day of its own that
// moves only when asked, for tests of behaviour that spans days.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Time/TodayProvider/TodayProvider.h"
#include "Metadata/KvHelpers/KvTypes.h"

class SystemTimeProvider;

/// The tiering data of a file without any.
inline constexpr TieringData NoTieringData{};

/// The start of the UTC day of a moment (nanoseconds since the epoch), in
/// seconds since the epoch; a moment before the epoch belongs to the day
/// before.
uint64_t TieringDayStart(int64_t nanoseconds);

/// Used from its owner's actor only.
class TieringDataBuilderBase {
 public:
  virtual ~TieringDataBuilderBase();
  /// The tiering data for now: with `current` false for the moment ten
  /// minutes earlier, so that an access just after midnight still counts for
  /// the day before.
  virtual TieringData MakeTieringData(bool current) = 0;
  /// Moves an instrumented builder one day ahead; the hub-time builder throws
  /// InvalidStateException.
  virtual void InstrumentedIncrement() = 0;
};

/// Follows the hub time of the client's clock.
class TieringDataBuilder final : public TieringDataBuilderBase {
 public:
  TieringDataBuilder(KelsumVersion version, std::shared_ptr<SystemTimeProvider> clock);
  ~TieringDataBuilder() override;
  TieringData MakeTieringData(bool current) override;
  void InstrumentedIncrement() override;

 private:
  KelsumVersion version_;
  std::shared_ptr<SystemTimeProvider> clock_;
};

/// Keeps the day it was built on and moves it by whole days on request; the
/// `current` flag makes no difference.
class TieringDataMockBuilder final : public TieringDataBuilderBase {
 public:
  explicit TieringDataMockBuilder(KelsumVersion version);
  ~TieringDataMockBuilder() override;
  TieringData MakeTieringData(bool current) override;
  void InstrumentedIncrement() override;

 private:
  KelsumVersion version_;
  TodayProvider today_;
};

class TieringDataBuilderFactory {
 public:
  struct Params {
    /// The client's hub-time clock; only the hub-time builder reads it.
    std::shared_ptr<SystemTimeProvider> clock;
    /// The linked kelsum's version; Unknown takes the kelsum context's.
    KelsumVersion version;
    TodayProviderMode mode = TodayProviderMode::SystemTime;
  };

  /// SystemTime builds a TieringDataBuilder, Instrumented a
  /// TieringDataMockBuilder; any other mode throws InvalidArgumentException
  /// "Invalid TodayProviderMode: <mode>".
  static std::shared_ptr<TieringDataBuilderBase> Build(const Params& params);
};

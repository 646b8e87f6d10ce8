// The time of the logged-in user's last activity, kept as one record in the
// kelsum's metadata store. The file-system actor calls Touch first in each
// operation that changes or reads data; the record is written at most once
// per threshold (30 minutes), so that a busy mount does not turn every
// request into a metadata write.
#pragma once

#include <cstdint>
#include <string>

#include "Actors/Fwd.h"
#include "Common/Time/TimeSource.h"

/// Owned by the file-system actor once the user is logged in, used on its
/// turns only (no lock). Replaced whole when the principal changes.
class UserActivityRecorder {
 public:
  /// The threshold in seconds between two writes, process-wide.
  static constexpr int64_t kDefaultThresholdSeconds = 1800;
  /// The threshold once the debug point "UserActivity.ReduceThreshold" fired.
  static constexpr int64_t kReducedThresholdSeconds = 10;

  /// `store` serves TupleKeyStore for the metadata store; the texts and the
  /// number make the record's key (the principal's two texts, the file
  /// system's number). `time` is the machine's clocks when null.
  UserActivityRecorder(ActorRef store, std::string keyText1, std::string keyText2, uint32_t keyNumber,
                       TimeSourcePtr time = nullptr);

  /// Writes the current system time (milliseconds) when nothing was written
  /// yet or the last write is a threshold or more ago; awaited inside a
  /// resumable actor, blocking otherwise. A failure of the store reaches the
  /// caller and leaves the time of the last write, so the next call retries.
  void Touch();

 private:
  // Owner actor only.
  int64_t lastUpdate_ = 0;  // nanoseconds since the epoch; 0: never written
  ActorRef store_;
  std::string keyText1_;
  std::string keyText2_;
  uint32_t keyNumber_;
  TimeSourcePtr time_;
};

/*
 * Gathers the answer of one procedure run and charges it against the run's budgets. AddFetchResult
 * reads the caller's iterator through a counting limiter into a data set that the answer owns,
 * while AccountKeyValue charges an entry answered by other means. Both feed the totals that
 * AreLimitsReached compares with the limits, and a spent budget stops later unforced adds.
 * TakeResult empties the host, so it has to come last.
 */
#include "MetaStore/MetaStore/StageProcHost.h"

#include <memory>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/Iterators/IteratorLimiter.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"

namespace {

// An empty entry of the application index whose value carries both versions
// and the state: the bytes that boxing adds to every entry of an answer.
uint64_t ComputeEntryOverhead() {
  const BoxedKey key(BoxedIndex::App, Tuple());
  BoxedValue value{Tuple()};
  const Version version(1, 1);
  value.SetSecondElement(version);
  value.SetThirdElement(version);
  value.SetFourthElementByte(1);
  return key.GetBoxedTuple().DataSize() + value.GetBoxedTuple().DataSize();
}

// What is left of a budget; a budget already overrun (a forced result went
// past it) leaves nothing rather than wrapping round to an unlimited one.
uint64_t Remaining(uint64_t limit, uint64_t used) { return used >= limit ? 0 : limit - used; }

}  // namespace

// Members are initialised in the order of their declaration, so time_ has to stay declared ahead
// of startTime_, which reads the clock through it.
StageProcHost::StageProcHost(const Logger& stageLogger, const Limits& limits, int64_t timeLimitMs,
                             TimeSourcePtr time)
    : Logger(stageLogger),
      keyLimit_(limits.first),
      byteLimit_(limits.second),
      timeLimitMs_(timeLimitMs),
      time_(OrRealTime(std::move(time))),
      startTime_(time_->SteadyNow()),
      entryOverhead_(ComputeEntryOverhead()) {}

void StageProcHost::SetResult(const Tuple& tuple) { value_ = tuple; }

void StageProcHost::SetSecondResult(const Tuple& tuple) { secondResult_ = tuple; }

bool StageProcHost::AreLimitsReached() const noexcept {
  // Meeting a limit exactly already counts as spent. With a key limit of 10, 4 accounted and 6
  // added keys close the budget, however many bytes are left.
  return accountedKeys_ + resultKeys_ >= keyLimit_ || accountedBytes_ + resultBytes_ >= byteLimit_;
}

AddResultOutcome StageProcHost::AddFetchResult(const BoxedRange& range, BoxedKey&& fromKey, StageIterator& iterator,
                                               bool applyLimits, bool force) {
  // The force flag skips only this early return. With applyLimits also set, the allowances below
  // are still computed, and a spent budget gives the limiter 0.
  if (AreLimitsReached() && !force) {
    return AddResultOutcome{true, BoxedKey(fromKey)};
  }
  // Without applyLimits the limiter admits everything and only counts.
  const IteratorLimiter::Limits allowances =
      applyLimits ? IteratorLimiter::Limits(Remaining(keyLimit_, accountedKeys_ + resultKeys_),
                                            Remaining(byteLimit_, accountedBytes_ + resultBytes_))
                  : IteratorLimiter::Limits(UINT64_MAX, UINT64_MAX);
  auto limiter = std::make_unique<IteratorLimiter>(allowances);
  IteratorLimiter& counted = *limiter;  // owned by the materialised iterator
  auto materialised = std::make_unique<StagePersistentIterator>(&iterator, std::move(limiter));

  AddResultOutcome outcome;
  outcome.isTruncated = materialised->HasMore();
  BoxedKey coveredEnd;
  if (outcome.isTruncated) {
    if (materialised->GetCount() > 0) {
      // The last key is read by moving the data set itself, so it must be rewound afterwards or a
      // reader of the answer would begin at its end. If entries a to f were taken from a range a
      // to z, the resume key is f and the covered range is a to f.
      materialised->MoveLast();
      outcome.resumeKey = BoxedKey(materialised->GetKey());
      materialised->MoveFirst();
    } else {
      // The source claims more but gave nothing: nothing is covered past
      // the start.
      outcome.resumeKey = BoxedKey(fromKey);
    }
    coveredEnd = BoxedKey(outcome.resumeKey);
  } else {
    coveredEnd = BoxedKey(range.GetEnd());
  }
  // This consumes fromKey, so the copies made from it above have to come first.
  BoxedRange covered(std::move(fromKey), std::move(coveredEnd));

  FetchResult result(BoxedRange(range), std::move(materialised), Tuple());
  if (covered != range) {
    result.SetRange(covered);
  }
  // Charged only after the reading, so an iterator that throws on the way leaves the totals
  // unchanged. The reference is still good because moving a unique_ptr does not move the object it
  // owns.
  resultBytes_ += counted.GetSize();
  resultKeys_ += counted.GetCount();
  ORVIK_LOG_TRACE(*this, "Added storedProc result; range: " << result.GetRange() << ", currentKeys: " << resultKeys_
                                                            << ", currentSize: " << resultBytes_
                                                            << " isTruncated=" << (outcome.isTruncated ? 1 : 0));
  fetchResults_.push_back(std::move(result));
  return outcome;
}

void StageProcHost::AccountKeyValue(const ConstTuple& key, const ConstTuple& value) {
  // With an overhead of 20, a key of 5 bytes and a value of 30, the entry costs 55 bytes and one
  // key.
  accountedBytes_ += entryOverhead_ + key.DataSize() + value.DataSize();
  ++accountedKeys_;
}

bool StageProcHost::IsTimeLimitReached() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_->SteadyNow() - startTime_).count();
  // The cast drops fractions, so 99.9 ms counts as 99 and does not yet meet a limit of 100.
  return elapsed >= timeLimitMs_;
}

StageProcResult StageProcHost::TakeResult() {
  StageProcResult result;
  result.value = std::move(value_);
  result.results = std::move(fetchResults_);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  fetchResults_.clear();
  result.secondValue = std::move(secondResult_);
  result.storeTime = storeTime_;
  result.extraValue = extraValue_;
  return result;
}

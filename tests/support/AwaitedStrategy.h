// A resolution strategy actor for the tests of what a store does while it
// awaits a strategy's answer: its actor serves other calls then, so the
// strategy makes calls on the store from its own turn (registrations,
// removals, local commits) before it answers, and records what it was shown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/ConflictResolution.h"

namespace awaited_strategy {

/// What the strategies of one test share.
struct Script {
  std::mutex mutex;
  /// The names of the strategies asked, in the order they were asked.
  std::vector<std::string> asked;
  /// Per call, our side of every conflict it was shown, as value texts.
  std::vector<std::vector<std::string>> oursShown;
};

/// What a strategy answers: nothing (the next strategy is asked), or our
/// side of every conflict it is shown, without versions.
enum class Answer { Nothing, Ours };

class AwaitedStrategy final : public CallableActor<ResolutionStrategy> {
 public:
  /// `during` runs on the strategy's own turn at its first call, before it
  /// answers; it may await calls on the store (AwaitCallInCurrentActor).
  AwaitedStrategy(std::string name, std::shared_ptr<Script> script, Answer answer, std::function<void()> during = {})
      : name_(std::move(name)), script_(std::move(script)), answer_(answer), during_(std::move(during)) {}

  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    const TransactionConflicts shown = conflicts.GetConflicts();
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      script_->asked.push_back(name_);
      std::vector<std::string> ours;
      for (const auto& [mine, theirs] : shown) {
        ours.push_back(mine.value.ToString());
      }
      script_->oursShown.push_back(std::move(ours));
    }
    if (std::function<void()> during = std::exchange(during_, {})) {
      during();
    }
    if (answer_ == Answer::Nothing) {
      return {};
    }
    TransactionUpdates kept;
    for (const auto& [mine, theirs] : shown) {
      KeyValueUpdate update = mine;
      update.version = Version();
      kept.push_back(std::move(update));
    }
    return {kept};
  }
  KeyFilter GetKeyFilter() override { return {}; }

 private:
  std::string name_;
  std::shared_ptr<Script> script_;
  Answer answer_;
  /// Taken by the first call; the actor runs one call at a time.
  mutable std::function<void()> during_;
};

}  // namespace awaited_strategy

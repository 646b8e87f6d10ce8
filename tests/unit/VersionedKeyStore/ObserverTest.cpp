// Observers hear of applied remote changes, one message per transaction,
// filtered by their registration.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "VersionedStoreTestSupport.h"
#include "TestDeadline.h"

namespace {

using namespace versioned_test;

/// Records each transaction it is told of and fulfils a promise once it has
/// heard the expected number.
struct Heard {
  std::mutex mutex;
  std::vector<std::vector<std::string>> transactions;
  size_t expected = 0;
  std::promise<void> done;
};

class ObserverActor : public CallableActor<MetaStoreObserver> {
 public:
  explicit ObserverActor(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
  void OnRemoteUpdates(MetaStoreTransaction transaction) override {
    std::vector<std::string> texts;
    for (const auto& update : transaction) {
      texts.push_back(std::to_string(static_cast<int>(update->operation)) + update->key.ToString() + "=" +
                      (update->value ? update->value->ToString() : "-") + " was " +
                      (update->previousValue ? update->previousValue->ToString() : "-"));
    }
    std::lock_guard<std::mutex> guard(heard_->mutex);
    heard_->transactions.push_back(std::move(texts));
    if (heard_->transactions.size() == heard_->expected) {
      heard_->done.set_value();
    }
  }

 private:
  std::shared_ptr<Heard> heard_;
};

TEST(ObserverTest, HearsFilteredChangesPerTransaction) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
  auto heard = std::make_shared<Heard>();
  heard->expected = 2;
  ActorRef observer =
      system.CreateActorOf(system.GetDispatcher(), "Observer", [heard] { return new ObserverActor(heard); });
  Side hub(0, 0);
  Side client(5);
  VersionVector known;
  hub.Put("a", "1");
  Transfer(hub, client, known);
  const Tuple wanted = K("a");
  client.store->RegisterObserver(
      [wanted](const ConstTuple& key) { return ConstTuple::Compare(key, wanted, true) == 0; }, observer,
      MetaStoreObservable::Scope::AllKeys);
  auto batch = hub.store->CreateWriteBatch();
  batch->Put(K("a"), V("2"));
  batch->Put(K("b"), V("x"));
  hub.store->Commit(batch);
  Transfer(hub, client, known);
  hub.Put("b", "y");  // a transaction the filter drops entirely
  Transfer(hub, client, known);
  hub.Delete("a");
  Transfer(hub, client, known);
  ASSERT_EQ(heard->done.get_future().wait_for(test_support::kDeadline), std::future_status::ready);
  system.Stop(test_support::kDeadline);
  std::lock_guard<std::mutex> guard(heard->mutex);
  ASSERT_EQ(heard->transactions.size(), 2u);
  EXPECT_EQ(heard->transactions[0], (std::vector<std::string>{"1" + K("a").ToString() + "=" + V("2").ToString() +
                                                              " was " + V("1").ToString()}));
  EXPECT_EQ(heard->transactions[1],
            (std::vector<std::string>{"2" + K("a").ToString() + "=- was " + V("2").ToString()}));
}

}  // namespace

// Calls that arrive while the log store's start is still waiting on the
// configuration manager stay queued until the start has finished and are
// then served in the order they arrived.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CallableTestSupport.h"
#include "LogStoreTestSupport.h"
#include "UnservedConfigManager.h"

namespace {

using logstore_test::LogStoreFixture;

const FileId kFile(900, 8);

/// Names the bucket and holds every observer registration until the test
/// opens the gate.
class HeldConfigManager final : public UnservedConfigManager {
 public:
  explicit HeldConfigManager(ActorRef gate) : gate_(std::move(gate)) {}
  Config::SettingList RegisterObserver(const std::string&, const std::string&) override {
    AwaitCallInCurrentActor(gate_, &callable_test::Gate::Pass);
    return {};
  }
  bool GetSetting(const std::string& target, const std::string& name, GetSettingScope,
                  Config::Setting* out) override {
    if (target != "KelsumConfig" || name != "bucketName") {
      return false;
    }
    // The fixture's bucket.
    *out = Config::Setting("KelsumConfig.bucketName", std::string("b"));
    return true;
  }

 private:
  ActorRef gate_;
};

class LogStoreStartTest : public LogStoreFixture {};

TEST_F(LogStoreStartTest, CallsThatArriveDuringAHeldStartAreServedAfterItInArrivalOrder) {
  constexpr int kWriters = 12;
  StartMetaStore(dir_.Path() / "meta");
  StartMemoryStore();
  const ActorRef gate = Make<callable_test::GateActor>("Hold");
  config_ = system_.CreateActorOf(system_.GetDispatcher(), "Config", [gate] { return new HeldConfigManager(gate); });
  BlockStore::LogStoreLinks links;
  links.objectStore = objects_;
  links.metaStore = meta_;
  links.configManager = config_;
  log_ = BlockStore::CreateLogStore(system_, links, logstore_test::kNode, KelsumVersion::V11,
                                    BlockStore::ExtendedObjectId::kNoSnapshot);
  logs_.push_back(log_);
  callable_test::WaitUntilParked(gate, 1);
  EnsureFile(kFile);

  std::vector<std::unique_ptr<BlockStore::PutRequest>> requests;
  std::vector<std::future<void>> answers;
  for (int i = 0; i < kWriters; ++i) {
    auto request = std::make_unique<BlockStore::PutRequest>();
    request->id = BlockStore::ExtendedObjectId(kFile);
    request->blocks.push_back(logstore_test::MakeBlock(0, "w" + std::to_string(i)));
    answers.push_back(MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Put, request.get()));
    requests.push_back(std::move(request));
  }
  auto performance = MakeExternalCall(0, log_, &BlockStore::LogStoreControl::GetPerformance);
  CallExternal(0, gate, &callable_test::Gate::Open, 1);

  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_THROW(answers[i].get());
    ASSERT_EQ(requests[i]->blockVersions.size(), 1u);
    // Each write builds on the root of the one that arrived before it.
    EXPECT_EQ(requests[i]->blockVersions[0].version.GetCounter(), static_cast<uint64_t>(i) + 1);
  }
  EXPECT_EQ(Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "w" + std::to_string(kWriters - 1)}}));
  // Served after every earlier put had started; none had ended.
  const BlockStore::LogStorePerformance counters = performance.get();
  EXPECT_EQ(counters.scheduledWrites, static_cast<uint64_t>(kWriters));
  EXPECT_EQ(counters.writes, 0u);
}

}  // namespace

// The adapter against a host layer that lives in its own actor: the actor
// records every call it runs, in order, and can be held on a gate that the
// test opens, so a caller that waited for the host would be seen waiting.
#include "FileSystem/Client/HostOSAdapter.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "HostOSRecorder.h"
#include "TestDeadline.h"

namespace {

using host_test::HostOSRecorder;

/// The host layer's actor: each call waits for the gate, then goes to the
/// recorder. A metadata change of "fail" throws after it was recorded.
class RecordingHostActor final : public CallableActor<HostOS> {
 public:
  RecordingHostActor(std::shared_ptr<HostOSRecorder> recorder, std::shared_future<void> gate)
      : recorder_(std::move(recorder)), gate_(std::move(gate)) {}

  void Mount(const Path& mountPoint) override {
    Hold();
    recorder_->Mount(mountPoint);
  }
  void NotifyClientAction() override {
    Hold();
    recorder_->NotifyClientAction();
  }
  void Unmount() override {
    Hold();
    recorder_->Unmount();
  }
  void NotifyEntryChanged(const Path& path, const FileId& id) override {
    Hold();
    recorder_->NotifyEntryChanged(path, id);
  }
  void NotifyEntryRemoved(const Path& path, const FileId& id) override {
    Hold();
    recorder_->NotifyEntryRemoved(path, id);
  }
  void NotifyMetadataChanged(const Path& path) override {
    Hold();
    recorder_->NotifyMetadataChanged(path);
    if (path == "fail") {
      throw std::runtime_error("the host layer failed");
    }
  }
  void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) override {
    Hold();
    recorder_->NotifyAttributeChanged(path, id, attribute);
  }
  void NotifyTreeChanged(const std::vector<std::string>& first, const std::vector<std::string>& second) override {
    Hold();
    recorder_->NotifyTreeChanged(first, second);
  }
  void UpdateShares(const std::vector<ShareAccess>& shares, bool flag) override {
    Hold();
    recorder_->UpdateShares(shares, flag);
  }
  void OnCacheStateChanged(bool flag) override {
    Hold();
    recorder_->OnCacheStateChanged(flag);
  }
  void NotifyEntryEvicted(const FileId& id) override {
    Hold();
    recorder_->NotifyEntryEvicted(id);
  }
  void OnHeartbeatStateChanged(bool flag) override {
    Hold();
    recorder_->OnHeartbeatStateChanged(flag);
  }
  void OnObjectStoreStateChanged(bool flag) override {
    Hold();
    recorder_->OnObjectStoreStateChanged(flag);
  }
  void NotifyAllInvalidated() override {
    Hold();
    recorder_->NotifyAllInvalidated();
  }

 private:
  // Blocks this actor's worker until the test opens the gate; the adapter's
  // callers must not notice.
  void Hold() { gate_.wait(); }

  std::shared_ptr<HostOSRecorder> recorder_;
  std::shared_future<void> gate_;
};

class HostOSAdapterTest : public ::testing::Test {
 protected:
  HostOSAdapterTest() {
    hostActor_ = system_.CreateActorOf(system_.GetDispatcher(), "HostOS", [this] {
      return new RecordingHostActor(recorder_, gate_.get_future().share());
    });
    adapter_ = std::make_shared<HostOSAdapter>(hostActor_);
  }
  ~HostOSAdapterTest() override {
    OpenGate();
    system_.Stop(test_support::kDeadline);
  }

  void OpenGate() {
    if (!gateOpen_) {
      gateOpen_ = true;
      gate_.set_value();
    }
  }

  std::vector<std::string> WaitForCalls(size_t count) {
    return recorder_->WaitFor([count](const std::vector<std::string>& calls) { return calls.size() >= count; });
  }

  std::shared_ptr<HostOSRecorder> recorder_ = std::make_shared<HostOSRecorder>();
  std::promise<void> gate_;
  bool gateOpen_ = false;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef hostActor_;
  std::shared_ptr<HostOS> adapter_;
};

TEST_F(HostOSAdapterTest, EveryOperationReachesItsOwnMemberWithTheArgumentsOfTheMomentWhileTheCallerGoesOn) {
  const FileId a(7, 3);
  const FileId b(8, 3);
  std::vector<std::string> first = {"a", "b"};
  std::vector<std::string> second = {"c"};
  std::string attribute = "user.tag";
  HostOS::Path path = "dir/file";
  std::vector<ShareAccess> shares(2);
  shares[0].rootId = a;
  shares[1].rootId = b;

  // The host is held: every call below must return before it runs anything.
  // Mount and NotifyMetadataChanged take the same one path, NotifyClientAction,
  // Unmount and NotifyAllInvalidated nothing, the three state calls one flag:
  // each must still reach its own member.
  adapter_->Mount("/mnt/kelsum");
  adapter_->NotifyClientAction();
  adapter_->Unmount();
  adapter_->NotifyEntryChanged(path, a);
  adapter_->NotifyEntryRemoved(path, b);
  adapter_->NotifyMetadataChanged(path);
  adapter_->NotifyAttributeChanged(path, a, attribute);
  adapter_->NotifyTreeChanged(first, second);
  adapter_->NotifyTreeChanged({}, {});
  adapter_->UpdateShares(shares, true);
  adapter_->OnCacheStateChanged(true);
  adapter_->OnCacheStateChanged(false);
  adapter_->NotifyEntryEvicted(b);
  adapter_->OnHeartbeatStateChanged(false);
  adapter_->OnHeartbeatStateChanged(true);
  adapter_->OnObjectStoreStateChanged(true);
  adapter_->OnObjectStoreStateChanged(false);
  adapter_->NotifyAllInvalidated();
  // What the caller changes afterwards is not what the host hears.
  first.push_back("later");
  second.clear();
  attribute = "changed";
  path = "elsewhere";
  shares[0].rootId = b;
  shares.clear();
  EXPECT_TRUE(recorder_->Calls().empty());

  OpenGate();
  const std::vector<std::string> expected = {
      "mount /mnt/kelsum",
      "client action",
      "unmount",
      "changed dir/file " + a.ToString(),
      "removed dir/file " + b.ToString(),
      "metadata dir/file",
      "attribute dir/file " + a.ToString() + " user.tag",
      "tree [a,b] [c]",
      "tree [] []",
      "shares [" + a.ToString() + "," + b.ToString() + "] on",
      "cache on",
      "cache off",
      "evicted " + b.ToString(),
      "heartbeat off",
      "heartbeat on",
      "object store on",
      "object store off",
      "all invalidated",
  };
  EXPECT_EQ(WaitForCalls(expected.size()), expected);
}

TEST_F(HostOSAdapterTest, CallsFromSeveralThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 300;
  OpenGate();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, t] {
      for (int n = 0; n < kCallsPerThread; ++n) {
        adapter_->NotifyMetadataChanged(std::to_string(t) + "/" + std::to_string(n));
      }
    });
  }
  for (std::thread& poster : posters) {
    poster.join();
  }
  const std::vector<std::string> calls = WaitForCalls(kThreads * kCallsPerThread);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kCallsPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& call : calls) {
    const std::string path = call.substr(std::string("metadata ").size());
    const int thread = std::stoi(path.substr(0, path.find('/')));
    const int n = std::stoi(path.substr(path.find('/') + 1));
    ASSERT_EQ(n, next[thread]) << call;
    ++next[thread];
  }
}

TEST_F(HostOSAdapterTest, AFailureOfTheHostNeverReachesTheCallerAndLaterCallsStillArrive) {
  OpenGate();
  EXPECT_NO_THROW(adapter_->NotifyMetadataChanged("fail"));
  adapter_->NotifyMetadataChanged("after");
  EXPECT_EQ(WaitForCalls(2), (std::vector<std::string>{"metadata fail", "metadata after"}));
}

TEST_F(HostOSAdapterTest, CallsAfterTheHostActorStoppedAreDroppedAndTheAdapterOutlivesIt) {
  OpenGate();
  adapter_->NotifyAllInvalidated();
  WaitForCalls(1);
  system_.StopActor(hostActor_, test_support::kDeadline);
  hostActor_.reset();
  EXPECT_NO_THROW(adapter_->NotifyMetadataChanged("late"));
  EXPECT_NO_THROW(adapter_->NotifyTreeChanged({"x"}, {"y"}));
  // Once the system has stopped nothing can run any more: the late calls
  // never reached the stopped host.
  system_.Stop(test_support::kDeadline);
  EXPECT_EQ(recorder_->Calls(), (std::vector<std::string>{"all invalidated"}));
  adapter_.reset();
}

}  // namespace

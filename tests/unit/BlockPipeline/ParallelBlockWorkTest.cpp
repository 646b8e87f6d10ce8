// The parallel side of the transforming stages on a real actor and the
// actor system's real worker pool: a change of the concurrency that waits
// for runs to give their units back must leave the stage with exactly the
// units the last change asked for, whatever other changes ran meanwhile.
#include "BlockStore/Pipeline/Common/ParallelBlockWork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ResumableActorHostBase.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "CallableTestSupport.h"
#include "Common/Logging/Logger.h"
#include "TestDeadline.h"

namespace {

using callable_test::Runner;

constexpr uint32_t kBlockSize = 4096;

class ParallelBlockWorkTest : public callable_test::SystemFixture {
 protected:
  ParallelBlockWorkTest() {
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    RunInActor([this] {
      work_ = std::make_unique<BlockStore::ParallelBlockWork>(ResumableActorHostBase::currentActor);
      work_->SetConcurrency(2, logger_);
    });
  }
  ~ParallelBlockWorkTest() override {
    // The work belongs to the runner: it goes on the runner's turn.
    if (runner_ != nullptr) {
      RunInActor([this] { work_.reset(); });
    }
  }

  /// Starts a job over `count` blocks on the runner; every block's work
  /// waits on a worker until `gate` is ready.
  std::future<void> BeginRun(size_t count, std::shared_future<void> gate) {
    return MakeExternalCall(0, runner_, &Runner::Run, std::function<void()>([this, count, gate] {
                              std::vector<BlockStore::Block> blocks;
                              for (size_t i = 0; i < count; ++i) {
                                blocks.emplace_back(static_cast<uint32_t>(i),
                                                    BlockStore::BlockBuffer(std::string(100, 'b')));
                              }
                              BlockStore::ParallelBlockJob<int> job;
                              job.start = [gate](uint32_t) {
                                return std::function<int(BlockStore::Block*)>([gate](BlockStore::Block*) {
                                  gate.wait();
                                  return 1;
                                });
                              };
                              job.workHere = [](BlockStore::Block*) {};
                              job.completed = [](const BlockStore::Block&, const int&) {};
                              work_->Run(&blocks, job);
                            }));
  }
  std::future<void> BeginSetConcurrency(uint32_t concurrency) {
    return MakeExternalCall(0, runner_, &Runner::Run, std::function<void()>([this, concurrency] {
                              work_->SetConcurrency(concurrency, logger_);
                            }));
  }

  Logger logger_{"ParallelBlockWorkTest"};
  std::unique_ptr<BlockStore::ParallelBlockWork> work_;
};

TEST_F(ParallelBlockWorkTest, TwoLowerConcurrenciesAskedWhileRunsHoldEveryUnitLeaveTheLastOne) {
  std::promise<void> open;
  std::future<void> running = BeginRun(2, open.get_future().share());
  // Both units are out with the runs. The two changes come in a row, the
  // second while the first waits for a unit.
  std::future<void> first = BeginSetConcurrency(1);
  std::future<void> second = BeginSetConcurrency(1);
  RunInActor([] {});
  open.set_value();
  ASSERT_EQ(running.wait_for(test_support::kDeadline), std::future_status::ready);
  running.get();
  ASSERT_EQ(first.wait_for(test_support::kDeadline), std::future_status::ready);
  first.get();
  ASSERT_EQ(second.wait_for(test_support::kDeadline), std::future_status::ready);
  second.get();
  RunInActor([this] { EXPECT_EQ(work_->GetConcurrency(), 1u); });

  // One unit is left for the runs: a job goes through.
  std::promise<void> ready;
  ready.set_value();
  std::future<void> next = BeginRun(1, ready.get_future().share());
  if (next.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "no unit is left: every run of the stage waits for ever";
    // A unit more ends the wait, so that the test ends.
    RunInActor([this] { work_->SetConcurrency(work_->GetConcurrency() + 1, logger_); });
  }
  ASSERT_EQ(next.wait_for(test_support::kDeadline), std::future_status::ready);
  next.get();
}

TEST_F(ParallelBlockWorkTest, ARaiseAskedWhileALowerConcurrencyWaitsForItsUnitsKeepsTheRaise) {
  std::promise<void> open;
  std::future<void> running = BeginRun(2, open.get_future().share());
  std::future<void> lower = BeginSetConcurrency(1);
  std::future<void> raise = BeginSetConcurrency(3);
  RunInActor([] {});
  open.set_value();
  for (std::future<void>* call : {&running, &lower, &raise}) {
    ASSERT_EQ(call->wait_for(test_support::kDeadline), std::future_status::ready);
    call->get();
  }
  RunInActor([this] { EXPECT_EQ(work_->GetConcurrency(), 3u) << "the raise was undone by the lower count"; });
}

}  // namespace

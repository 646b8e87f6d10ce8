/*
 * Checks how callers that wait for one object's dirty pages to be stored are parked and woken. A
 * caller parks in AwaitFlush on the actor; the test then takes pages with Next, as the write-back
 * would, and reports each one through the listener that the page carries. A flush ends well when
 * the object has no dirty page and no taken page is still unreported; Fail and Disable end it
 * early. Work goes to the actor through Call or Flush, and Settle lets it run before the test
 * looks at the events or the counts.
 */
#include "BlockStore/DataCache/ObjectFlushManager.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "PageIndexFixture.h"
#include "ResumableTestSupport.h"
#include "ThrownBy.h"

namespace {

using BlockStore::ObjectFlushManager;
using BlockStore::PageDescriptor;
using datacache_test::PageIndex;
using resumable_test::ManualSystemFixture;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

const FileId kFile(10, 1);
const FileId kOther(11, 1);

// The flush manager on the cache's actor; the test plays the write-back.
class ObjectFlushManagerTest : public ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    actor_ = Create("Cache");
    Settle();
  }

  // Many tests pass lambdas that capture their locals by reference, so a Settle has to follow
  // before those locals go out of scope.
  void Call(std::function<void()> call) {
    RunIn(actor_, [call = std::move(call)](ResumableTestActor&) { call(); });
  }
  // Returns when nothing more can run. A caller parked in AwaitFlush does not hold it up, which is
  // how tests can see that a flush is still waiting.
  void Settle() { manual_->RunUntilIdle(); }

  // A caller that records how its flush ended.
  void Flush(const std::string& name, const FileId& object) {
    // Name and object are captured by value because the call may stay parked long after Flush has
    // returned.
    Call([this, name, object] {
      try {
        // The event is added only once AwaitFlush has returned, so events_ shows the order in
        // which callers woke. False means the flush ended without the object being stored; an
        // interruption arrives as an exception.
        events_.push_back(name + (manager_.AwaitFlush(object, {}) ? " flushed" : " not stored"));
      } catch (const IoException& e) {
        events_.push_back(name + ": " + GetOriginalExceptionMessage(e));
      }
    });
  }

  // What the write-back does with a page it took: upload, clean, report.
  void Upload(const PageDescriptor& page) {
    // Cleaned before the report: a report that finds the object still dirty leaves its callers
    // waiting.
    index_.Clean(page);
    ASSERT_NE(page.listener, nullptr);
    page.listener->OnBackendUpdate(page.objectId);
  }

  ActorRef actor_;
  PageIndex index_;
  // Declared after index_, from which it is built, and so destroyed before it.
  ObjectFlushManager manager_{index_.Source()};
  std::vector<std::string> events_;
};

TEST_F(ObjectFlushManagerTest, ADisabledManagerRefusesToFlush) {
  // Called straight from the test, not on the actor: the refusal comes before the call would have
  // to park.
  const Thrown thrown = ThrownBy<IoException>([&] { manager_.AwaitFlush(kFile, {}); });
  EXPECT_EQ(thrown.message, "Object flushing is disabled");
  EXPECT_EQ(thrown.extras, (std::vector<std::string>{kFile.ToString()}));
  EXPECT_EQ(manager_.GetFlushCount(), 0u);
  EXPECT_FALSE(manager_.Next().HasPage());
}

TEST_F(ObjectFlushManagerTest, ACleanObjectIsFlushedAtTheNextPass) {
  manager_.Enable();
  Flush("a", kFile);
  Settle();
  // Even an object without dirty pages makes its caller wait. Only the Next below, which finds
  // nothing to take, completes the flush.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(manager_.GetFlushCount(), 1u);
  Call([&] { EXPECT_FALSE(manager_.Next().HasPage()); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"a flushed"}));
  EXPECT_EQ(manager_.GetFlushCount(), 0u);
}

TEST_F(ObjectFlushManagerTest, TwoCallersOfOneObjectWakeTogetherOnceEveryPageIsUploaded) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  index_.Dirty(kFile, 1, 2, 20);
  index_.Dirty(kOther, 0, 3, 5);
  Flush("a", kFile);
  Flush("b", kFile);
  Settle();
  // One flush serves both callers, as flushes are counted per object.
  EXPECT_EQ(manager_.GetFlushCount(), 1u);
  std::vector<PageDescriptor> taken;
  Call([&] {
    taken.push_back(manager_.Next());
    taken.push_back(manager_.Next());
    EXPECT_FALSE(manager_.Next().HasPage()) << "the other object's page is not this flush's";
  });
  Settle();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].pageId, 1u);
  EXPECT_EQ(taken[1].pageId, 2u);
  // Pending counts the pages handed out and not yet reported. The first upload brings it from 2 to
  // 1 and wakes nobody; the second brings it to 0 and wakes both callers.
  EXPECT_EQ(manager_.GetPending(kFile), 2u);
  Call([&] { Upload(taken[0]); });
  Settle();
  EXPECT_TRUE(events_.empty());
  Call([&] { Upload(taken[1]); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"a flushed", "b flushed"}));
}

TEST_F(ObjectFlushManagerTest, AFailedObjectWakesItsCallersUnstoredAndLeavesTheOthersWaiting) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  index_.Dirty(kOther, 0, 2, 20);
  Flush("a", kFile);
  Flush("b", kFile);
  Flush("c", kOther);
  Settle();
  // Three callers but two flushes: a and b share the one for kFile.
  ASSERT_EQ(manager_.GetFlushCount(), 2u);
  Call([&] { manager_.Fail(kFile); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"a not stored", "b not stored"}));
  EXPECT_EQ(manager_.GetFlushCount(), 1u) << "the failed flush went, the other object's stays";
  // A flush asked afterwards waits afresh for the page still dirty.
  Flush("d", kFile);
  Settle();
  EXPECT_EQ(manager_.GetFlushCount(), 2u);
  EXPECT_EQ(events_.size(), 2u);
  // Lets the waiters go.
  Call([&] { manager_.Disable(); });
  Settle();
  // The two earlier events plus the interruptions of c and d.
  EXPECT_EQ(events_.size(), 4u);
}

TEST_F(ObjectFlushManagerTest, TheOlderFlushGoesFirst) {
  manager_.Enable();
  index_.Dirty(kOther, 0, 3, 5);
  index_.Dirty(kFile, 0, 1, 10);
  Flush("file", kFile);
  Flush("other", kOther);
  Settle();
  std::vector<PageDescriptor> taken;
  Call([&] {
    taken.push_back(manager_.Next());
    taken.push_back(manager_.Next());
  });
  Settle();
  ASSERT_EQ(taken.size(), 2u);
  // Flushes are served in the order they were asked for, not by page age: page 1 at time 10 goes
  // before page 3 at time 5.
  EXPECT_EQ(taken[0].pageId, 1u);
  EXPECT_EQ(taken[1].pageId, 3u);
  Call([&] {
    // Uploaded in reverse order to show that a later flush can end before an earlier one.
    Upload(taken[1]);
    Upload(taken[0]);
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"other flushed", "file flushed"}));
}

TEST_F(ObjectFlushManagerTest, APageWrittenAgainDuringTheFlushIsUploadedToo) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  Flush("a", kFile);
  Settle();
  PageDescriptor first;
  Call([&] { first = manager_.Next(); });
  Settle();
  // Written again while uploading: a newer time, still dirty after the
  // first upload is cleaned under its old time.
  const PageDescriptor again = index_.Dirty(kFile, 0, 1, 40);
  Call([&] {
    // Reports the upload without cleaning the page, since the index now holds it under time 40.
    // The object is still dirty, so the caller stays parked and the next pass gets the page again.
    first.listener->OnBackendUpdate(kFile);
    EXPECT_TRUE(events_.empty());
  });
  Settle();
  EXPECT_TRUE(events_.empty());
  PageDescriptor second;
  Call([&] { second = manager_.Next(); });
  Settle();
  EXPECT_EQ(second.modTime, 40u);
  Call([&] { Upload(second); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"a flushed"}));
}

TEST_F(ObjectFlushManagerTest, DisablingInterruptsEveryWaiter) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  // This object has no dirty page, but its caller is parked all the same and has to be interrupted
  // too.
  Flush("a", kFile);
  Flush("b", kOther);
  Settle();
  // Has to exist before Disable runs, or the log line checked below would be missed.
  LogCapture root("");
  Call([&] { manager_.Disable(); });
  Settle();
  EXPECT_EQ(events_,
            (std::vector<std::string>{"a: Object flushing was interrupted", "b: Object flushing was interrupted"}));
  EXPECT_EQ(root.Count(7, "Interrupting 2 object flush calls..."), 1) << root.Joined();
}

TEST_F(ObjectFlushManagerTest, AnInterruptionStaysOneWhenFlushingIsEnabledBeforeTheWaiterRuns) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  Flush("a", kFile);
  Settle();
  // Both run in one call, so the waiter cannot wake in between. It must learn of the interruption
  // from its own flush: by the time it runs, the manager is enabled again.
  Call([&] {
    manager_.Disable();
    manager_.Enable();
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"a: Object flushing was interrupted"}));
}

TEST_F(ObjectFlushManagerTest, AFlushAfterReEnablingWaitsForTheDirtyPages) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  Flush("a", kFile);
  Settle();
  Call([&] {
    manager_.Disable();
    manager_.Enable();
  });
  Settle();
  events_.clear();
  Flush("b", kFile);
  Settle();
  // The interrupted flush never took page 1, so the new one has to start afresh and hand it out.
  EXPECT_TRUE(events_.empty()) << "the object still has a dirty page";
  PageDescriptor page;
  Call([&] { page = manager_.Next(); });
  Settle();
  EXPECT_EQ(page.pageId, 1u);
  Call([&] { Upload(page); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"b flushed"}));
}

TEST_F(ObjectFlushManagerTest, AnUploadThatEndsAfterReEnablingKeepsTheCountBalanced) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  Flush("a", kFile);
  Settle();
  PageDescriptor page;
  Call([&] {
    page = manager_.Next();
    manager_.Disable();
  });
  Settle();
  events_.clear();
  // The upload handed out before the interruption is still running.
  Call([&] { manager_.Enable(); });
  Flush("b", kFile);
  Settle();
  // The page taken for a's flush still counts after Disable and Enable, although b's flush has
  // taken none. Were the count cleared, the late report would have nothing to balance it.
  EXPECT_EQ(manager_.GetPending(kFile), 1u);
  Call([&] { Upload(page); });
  Settle();
  EXPECT_EQ(manager_.GetPending(kFile), 0u);
  // No further Next is needed here: the report finds the object clean and nothing pending, and
  // that ends b's flush.
  EXPECT_EQ(events_, (std::vector<std::string>{"b flushed"}));
}

TEST_F(ObjectFlushManagerTest, ReportsWhileDisabledStillCount) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  Flush("a", kFile);
  Settle();
  PageDescriptor page;
  // All four steps share one call, so the report reaches the manager while it is disabled. If it
  // were dropped, pending would stay at 1 and b below would wait for a report that never comes.
  Call([&] {
    page = manager_.Next();
    manager_.Disable();
    Upload(page);
    manager_.Enable();
  });
  Settle();
  EXPECT_EQ(manager_.GetPending(kFile), 0u);
  events_.clear();
  Flush("b", kFile);
  Settle();
  Call([&] { EXPECT_FALSE(manager_.Next().HasPage()); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"b flushed"}));
}

TEST_F(ObjectFlushManagerTest, APageDroppedWithoutAnUploadIsReportedBack) {
  manager_.Enable();
  index_.Dirty(kFile, 0, 1, 10);
  Flush("a", kFile);
  Settle();
  PageDescriptor page;
  Call([&] { page = manager_.Next(); });
  Settle();
  EXPECT_EQ(manager_.GetPending(kFile), 1u);
  // The write-back drops the page at a flush's time limit; the page is
  // uploaded by a later pass that the flush itself does not wait for.
  Call([&] {
    // Takes the page off the pending count, as an upload's report does, but while it is still
    // dirty, so this alone does not end the flush. Clean then stands for the later pass, and the
    // empty Next completes the wait.
    BlockStore::ReportUnsentPage(page);
    index_.Clean(page);
    EXPECT_FALSE(manager_.Next().HasPage());
  });
  Settle();
  EXPECT_EQ(manager_.GetPending(kFile), 0u);
  EXPECT_EQ(events_, (std::vector<std::string>{"a flushed"}));
}

}  // namespace

/*
 * Runs an OsNotificationDispatcher inside an actor and checks the host calls, counters and log
 * lines that come out of it. A test sends a function to the actor, which builds the notifications
 * there and hands them to Async in a single turn. The dispatcher sends messages back to the same
 * actor, whose ProcessFsNotification passes each to Process, and a recorder keeps the resulting
 * host calls. Start has to come first, as it creates the dispatcher the other calls use. Because
 * the work goes on after Accept returns, tests wait with AwaitProcessed before they read the
 * calls.
 */
#include "FileSystem/Client/OsNotificationDispatcher.h"

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "FileSystem/Client/PathManager.h"
#include "HostOSRecorder.h"
#include "LogCapture.h"
#include "Metadata/FileAttributeManager.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace {

using Notifications = std::vector<std::unique_ptr<FsNotification>>;
using NotificationMaker = std::function<Notifications()>;

/// What the test asks of the actor that owns the dispatcher.
class NotificationsDriver {
 public:
  virtual ~NotificationsDriver() = default;
  // The path manager is passed as a plain pointer and stays owned by the caller, which must keep
  // it alive as long as the dispatcher uses it.
  virtual void Start(PathManagerBase* paths, size_t maxQueued, std::string rootPoint) = 0;
  /// Accepts what `make` builds in one turn; the statistics right after.
  virtual OsNotificationStats Accept(NotificationMaker make) = 0;
  /// How many the caller kept (notifications disabled).
  virtual size_t AcceptDisabled(NotificationMaker make) = 0;
  /// Accepts what `make` builds and stops the dispatcher, in one turn.
  virtual void AcceptAndStop(NotificationMaker make) = 0;
  virtual OsNotificationStats Stats() = 0;
  virtual std::vector<std::string> Calls() = 0;
};

/// The file-system actor's part in notifications: it serves the messages the
/// dispatcher sends it and hands each to the dispatcher.
class FileSystemActor final : public CallableActor<FileSystemNotificationsControl, NotificationsDriver> {
 public:
  // Runs in a turn of its own for each message, so notifications accepted together are processed
  // only after the accepting turn has ended.
  void ProcessFsNotification(FsNotificationParcel notification) override {
    dispatcher_->Process(notification.Take());
  }
  // A second Start replaces the dispatcher and with it the statistics, but the recorder stays, so
  // calls from earlier rounds remain in its list.
  void Start(PathManagerBase* paths, size_t maxQueued, std::string rootPoint) override {
    dispatcher_ = std::make_unique<OsNotificationDispatcher>(*this, host_, paths, maxQueued);
    dispatcher_->SetRootPoint(rootPoint);
  }
  // The actor handles one message at a time, so no completion can run between these Async calls.
  // The statistics returned therefore show the exact split into in flight, queued and dropped.
  OsNotificationStats Accept(NotificationMaker make) override {
    for (std::unique_ptr<FsNotification>& notification : make()) {
      dispatcher_->Async(std::move(notification));
    }
    return dispatcher_->GetStatistics();
  }
  size_t AcceptDisabled(NotificationMaker make) override {
    dispatcher_->SetEnabled(false);
    size_t kept = 0;
    for (std::unique_ptr<FsNotification>& notification : make()) {
      dispatcher_->Async(std::move(notification));
      // Reading the pointer after std::move is intended: the move only offers it, and a disabled
      // dispatcher leaves it filled.
      kept += notification != nullptr ? 1 : 0;
    }
    dispatcher_->SetEnabled(true);
    return kept;
  }
  // Both steps share one turn so that the queue is still full when Stop runs; with two calls,
  // completions could empty it in between.
  void AcceptAndStop(NotificationMaker make) override {
    Accept(std::move(make));
    dispatcher_->Stop();
  }
  OsNotificationStats Stats() override { return dispatcher_->GetStatistics(); }
  std::vector<std::string> Calls() override { return host_.Calls(); }

 private:
  // Declared before the dispatcher that is built with it, and so destroyed after it.
  host_test::HostOSRecorder host_;
  std::unique_ptr<OsNotificationDispatcher> dispatcher_;
};

uint64_t Total(const OsNotificationStats& stats) {
  // The start value is a uint64_t because accumulate sums in the type of that argument; a plain 0
  // would add up in int.
  return std::accumulate(stats.processed.begin(), stats.processed.end(), uint64_t{0});
}

// Builds two branches under the root, Mount/Inner/b.txt and Outside/c.txt, so that with the root
// point "Mount" one file lies below it and one does not.
class OsNotificationDispatcherTest : public callable_test::SystemFixture {
 protected:
  OsNotificationDispatcherTest() {
    mount_ = Make(FsEntry::Type::Dir, FileId::Root(), "Mount");
    inner_ = Make(FsEntry::Type::Dir, mount_, "Inner");
    file_ = Make(FsEntry::Type::File, inner_, "b.txt");
    const FileId outside = Make(FsEntry::Type::Dir, FileId::Root(), "Outside");
    outsideFile_ = Make(FsEntry::Type::File, outside, "c.txt");
    PathManagerParams params;
    params.manager = &kelsum_.Manager();
    params.shares = {kelsum_.Kelsum().RootShare()};
    paths_ = std::make_unique<PathManager>(params);
    actor_ = system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [] { return new FileSystemActor(); });
  }

  /// An entry whose FileId is also its LinkId, as in the formats with one id.
  FileId Make(FsEntry::Type type, const FileId& parent, const std::string& name) {
    CreateEntryParams params;
    params.type = type;
    params.parent = parent;
    params.name = name;
    // The ids count up from 5001, so they do not meet 77, 78 and 999, which tests use for entries
    // that do not exist.
    params.presetId = FileId(++counter_, 7);
    params.hasPresetId = true;
    return kelsum_.Manager().Create(params).fileId;
  }

  // With the root point "Mount", the host is told paths relative to that directory: b.txt is
  // "Inner/b.txt".
  void Start(size_t maxQueued = OsNotificationDispatcher::kDefaultMaxQueued) {
    CallExternal(0, actor_, &NotificationsDriver::Start, paths_.get(), maxQueued, std::string("Mount"));
  }
  OsNotificationStats Accept(NotificationMaker make) {
    return CallExternal(0, actor_, &NotificationsDriver::Accept, std::move(make));
  }
  /// n notifications that the entry b.txt changed.
  NotificationMaker Changes(int n) const {
    // Notifications are held by unique_ptr and cannot be copied, which std::function requires of
    // what it stores. So the function carries the number and the id by value and builds the
    // notifications when it is called in the actor.
    return [n, id = file_] {
      Notifications made;
      for (int i = 0; i < n; ++i) {
        made.push_back(std::make_unique<PathChangedNotification>(id, FsEntry::Type::File));
      }
      return made;
    };
  }
  /// The statistics once `count` notifications have been processed; each
  /// question is a turn of the actor behind the messages sent before it, so
  /// the answer comes as soon as the last completion ran.
  OsNotificationStats AwaitProcessed(uint64_t count) {
    OsNotificationStats stats;
    // The number of turns is bounded so that a lost notification ends in a failure and not in a
    // test that hangs.
    for (int turn = 0; turn < 100000; ++turn) {
      stats = CallExternal(0, actor_, &NotificationsDriver::Stats);
      // The count alone is not enough: further notifications may still be in flight when it is
      // reached.
      if (Total(stats) >= count && stats.inFlight == 0) {
        return stats;
      }
    }
    // Marks the test as failed without ending it; the last statistics are still returned, so the
    // caller's checks show how far things got.
    ADD_FAILURE() << "processed " << Total(stats) << " of " << count;
    return stats;
  }
  std::vector<std::string> Calls() { return CallExternal(0, actor_, &NotificationsDriver::Calls); }

  // Declared before the path manager, which keeps a pointer to its manager, so that it outlives
  // it.
  FsManagerTest::ManagedKelsum kelsum_;
  uint64_t counter_ = 5000;
  FileId mount_, inner_, file_, outsideFile_;
  std::unique_ptr<PathManager> paths_;
  ActorRef actor_;
};

TEST_F(OsNotificationDispatcherTest, EachKindBecomesItsHostCallsWithThePathBelowTheRootPoint) {
  Start();
  LogCapture log;
  // Local copies let the lambda capture the ids by value; naming the fields would capture the
  // fixture itself and read it from the actor.
  const FileId file = file_;
  const FileId inner = inner_;
  const FileId mount = mount_;
  const FileId outside = outsideFile_;
  Accept([=] {
    Notifications made;
    made.push_back(std::make_unique<MetadataNotification>(file));
    // The last two arguments are the new parent and the old one: the file left the mount directory
    // for Inner. One move makes two host calls, "removed old.txt" and "changed Inner/b.txt".
    made.push_back(std::make_unique<PathMovedNotification>(file, "old.txt", FsEntry::Type::File, inner, mount));
    made.push_back(std::make_unique<PathDelNotification>(FileId(77, 7), inner, "gone.txt", FsEntry::Type::File));
    // A deletion without a name is counted as processed but makes no host call.
    made.push_back(std::make_unique<PathDelNotification>(FileId(78, 7), inner, "", FsEntry::Type::File));
    made.push_back(std::make_unique<AttrNotification>(file, "user.tag"));
    made.push_back(std::make_unique<PathChangedNotification>(outside, FsEntry::Type::File));
    // No entry has this id, so its path cannot be found. It is counted under kind 1, logs the one
    // error expected below and does not stop the notification after it.
    made.push_back(std::make_unique<PathChangedNotification>(FileId(999, 7), FsEntry::Type::File));
    made.push_back(std::make_unique<PathChangedNotification>(file, FsEntry::Type::File));
    return made;
  });
  // The entry outside the root point is the one not counted.
  const OsNotificationStats stats = AwaitProcessed(7);
  const std::string id = file_.ToString();
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"metadata Inner/b.txt", "removed old.txt " + id, "changed Inner/b.txt " + id,
                                      "removed Inner/gone.txt " + FileId(77, 7).ToString(),
                                      "attribute Inner/b.txt " + id + " user.tag", "changed Inner/b.txt " + id}));
  // The sum is 7 for eight notifications: one metadata, two changes (the unknown id and b.txt),
  // one move, two deletions and one attribute. The counters go by notification and not by host
  // call, of which there are six.
  EXPECT_EQ(stats.processed[0], 1u);
  EXPECT_EQ(stats.processed[1], 2u);
  EXPECT_EQ(stats.processed[2], 1u);
  EXPECT_EQ(stats.processed[3], 2u);
  EXPECT_EQ(stats.processed[4], 1u);
  // Each pending count returns to zero, also for the notification outside the root point and for
  // the one that failed.
  for (int32_t pending : stats.pending) {
    EXPECT_EQ(pending, 0);
  }
  EXPECT_EQ(log.Count("Error processing notification type=1: "), 1) << log.Joined();
}

// Another client's names reach the host as the listings give them: no
// removal or change of one is told of as the path of another entry.
TEST_F(OsNotificationDispatcherTest, NamesNoPathCarriesReachTheHostInTheFormTheListingsGiveThem) {
  Start();
  const FileId inner = inner_;
  // These names cannot be written as a path component: a slash would split it, ".." would mean the
  // parent, and an empty one would vanish.
  const FileId slashed = Make(FsEntry::Type::File, inner_, "a/b");
  const FileId dotted = Make(FsEntry::Type::Dir, inner_, "..");
  const FileId empty = Make(FsEntry::Type::Dir, inner_, "");
  Accept([=] {
    Notifications made;
    made.push_back(std::make_unique<PathDelNotification>(FileId(77, 7), inner, "..", FsEntry::Type::Dir));
    made.push_back(std::make_unique<PathDelNotification>(FileId(78, 7), inner, "x/y", FsEntry::Type::File));
    made.push_back(std::make_unique<PathMovedNotification>(slashed, ".", FsEntry::Type::File, inner, inner));
    made.push_back(std::make_unique<PathChangedNotification>(dotted, FsEntry::Type::Dir));
    made.push_back(std::make_unique<PathChangedNotification>(empty, FsEntry::Type::Dir));
    return made;
  });
  AwaitProcessed(5);
  // A slash becomes the bytes C0 AF, each dot of "." and ".." becomes C0 AE, and an empty name
  // becomes C0 80. Dots in ordinary names such as "b.txt" are left alone. The literal with "a" and
  // "b" is cut in two because the b would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "removed Inner/\xC0\xAE\xC0\xAE " + FileId(77, 7).ToString(),
                         "removed Inner/x\xC0\xAFy " + FileId(78, 7).ToString(),
                         "removed Inner/\xC0\xAE " + slashed.ToString(),
                         "changed Inner/a\xC0\xAF"
                         "b " +
                             slashed.ToString(),
                         "changed Inner/\xC0\xAE\xC0\xAE " + dotted.ToString(),
                         "changed Inner/\xC0\x80 " + empty.ToString(),
                     }));
}

// The root point names its directory in any case, as the path resolver
// reads names: the host hears the paths below it.
TEST_F(OsNotificationDispatcherTest, ARootPointInAnotherCaseOfAnyLetterStillGivesThePathsBelowIt) {
  struct Case {
    const char* stored;
    const char* rootPoint;
  };
  // The pairs differ in an ASCII letter, an accented Latin one and a Cyrillic one, so comparing
  // with ASCII case rules alone would fail the last two.
  for (const Case& c :
       {Case{"View", "view"}, Case{"\xC3\x84rger", "\xC3\xA4rger"}, Case{"\xD0\x94ocs", "\xD0\xB4ocs"}}) {
    SCOPED_TRACE(c.rootPoint);
    const FileId file = Make(FsEntry::Type::File, Make(FsEntry::Type::Dir, FileId::Root(), c.stored), "in.txt");
    // Starting again gives a fresh dispatcher with the new root point and counters at zero, which
    // lets the loop wait for one processed notification in each round.
    CallExternal(0, actor_, &NotificationsDriver::Start, paths_.get(), OsNotificationDispatcher::kDefaultMaxQueued,
                 std::string(c.rootPoint));
    Accept([file] {
      Notifications made;
      made.push_back(std::make_unique<PathChangedNotification>(file, FsEntry::Type::File));
      return made;
    });
    AwaitProcessed(1);
    const std::vector<std::string> calls = Calls();
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
    // recorded.
    ASSERT_FALSE(calls.empty());
    // Only the last call is compared, since the recorder still holds those of the earlier rounds.
    EXPECT_EQ(calls.back(), "changed in.txt " + file.ToString());
  }
}

// Of ten notifications eight are sent on and two wait; pending counts both groups, 8 + 2 = 10.
TEST_F(OsNotificationDispatcherTest, EightAreInFlightAndTheRestFollowAsEachCompletes) {
  Start();
  const OsNotificationStats accepted = Accept(Changes(10));
  EXPECT_EQ(accepted.inFlight, 8u);
  EXPECT_EQ(accepted.queued, 2u);
  EXPECT_EQ(accepted.pending[1], 10);
  const OsNotificationStats done = AwaitProcessed(10);
  EXPECT_EQ(done.processed[1], 10u);
  EXPECT_EQ(done.pending[1], 0);
  EXPECT_EQ(done.queued, 0u);
  EXPECT_EQ(Calls().size(), 10u);
}

// With a bound of 4, fifteen notifications split into 8 in flight, 4 queued and 3 dropped. Pending
// is 12, as dropped ones do not count, and the three drops of the burst share a single log line.
TEST_F(OsNotificationDispatcherTest, ABurstBeyondTheQueueBoundIsDroppedAndCounted) {
  Start(4);
  LogCapture log;
  const OsNotificationStats accepted = Accept(Changes(15));
  EXPECT_EQ(accepted.inFlight, 8u);
  EXPECT_EQ(accepted.queued, 4u);
  EXPECT_EQ(accepted.dropped, 3u);
  EXPECT_EQ(accepted.pending[1], 12);
  EXPECT_EQ(log.Count(4, "Dropping filesystem notifications: 4 are waiting already."), 1) << log.Joined();
  EXPECT_EQ(AwaitProcessed(12).processed[1], 12u);
  // Room again: the next one is taken.
  Accept(Changes(1));
  // Processed counts run on from the start, hence 12 + 1 = 13, and the dropped count stays at 3
  // now that there is room.
  const OsNotificationStats after = AwaitProcessed(13);
  EXPECT_EQ(after.dropped, 3u);
  EXPECT_EQ(Calls().size(), 13u);
}

// Eleven notifications leave 8 in flight and 3 in the queue, and Stop throws away just those 3.
// The exception from a later Async comes back to the test through CallExternal.
TEST_F(OsNotificationDispatcherTest, StopDiscardsTheQueueAndRefusesMore) {
  Start();
  LogCapture log;
  CallExternal(0, actor_, &NotificationsDriver::AcceptAndStop, Changes(11));
  EXPECT_EQ(log.Count(6, "Discarding 3 filesystem notifications on stop."), 1) << log.Joined();
  EXPECT_THROW(Accept(Changes(1)), ActorStoppedException);
  // Those in flight are still served.
  EXPECT_EQ(AwaitProcessed(8).processed[1], 8u);
  EXPECT_EQ(Calls().size(), 8u);
}

// Notifications offered while disabled must leave no trace: both stay with the caller, and neither
// the pending nor the in-flight count moves. The later Stop then finds an empty queue and writes
// no line.
TEST_F(OsNotificationDispatcherTest, AStopWithNothingQueuedLogsNothingAndDisabledLeavesTheCallerItsNotification) {
  Start();
  LogCapture log;
  EXPECT_EQ(CallExternal(0, actor_, &NotificationsDriver::AcceptDisabled, Changes(2)), 2u);
  const OsNotificationStats stats = CallExternal(0, actor_, &NotificationsDriver::Stats);
  EXPECT_EQ(stats.pending[1], 0);
  EXPECT_EQ(stats.inFlight, 0u);
  CallExternal(0, actor_, &NotificationsDriver::AcceptAndStop, NotificationMaker([] { return Notifications(); }));
  EXPECT_EQ(log.Count("Discarding"), 0) << log.Joined();
  EXPECT_TRUE(Calls().empty());
}

}  // namespace

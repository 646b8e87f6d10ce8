// The lock procedures of the file-locking service in a real metadata store
// over LMDB on a real actor system: argument checks, grants with prelocks and
// node data, retry windows, waiting in line, node records that refuse locks,
// and fetching locked files' data in parts.
#include "FileSystem/Locking/FileLockingService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "FileLockingServiceTestSupport.h"

namespace FileLockingTest {
namespace {

namespace Names = FileLockingProcedures;

const FileId kFile(10, 5);
const FileId kOther(11, 5);
const FileId kThird(12, 5);

class FileLockingServiceTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileLockingServiceTest, MalformedArgumentsAreRefusedBeforeTheServiceRuns) {
  LockingStore store(dir_.Path() / "meta");
  auto arguments = [](std::initializer_list<uint64_t> values) {
    Tuple tuple;
    for (uint64_t value : values) {
      tuple.Append(TupleElement(static_cast<uint32_t>(value)));
    }
    return tuple;
  };
  Tuple sixElements = LockArguments(Whole(kFile), {}, 2, LockType::Exclusive, 1);
  sixElements.Append(TupleElement(static_cast<uint8_t>(0)));
  Tuple threeElements;
  AppendNested(threeElements, SerializableClientLock::Serialize(Whole(kFile)));
  AppendNested(threeElements, Tuple());
  threeElements.Append(TupleElement(static_cast<uint32_t>(2)));
  struct Case {
    const char* procedure;
    Tuple arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Names::kLockFiles, threeElements, "Wrong argument format for LockFiles stored proc!"},
      {Names::kLockFiles, sixElements, "Wrong argument format for LockFiles stored proc!"},
      {Names::kUnlockFilesExact, arguments({2}), "Wrong argument format for UnlockFilesExact stored proc!"},
      {Names::kDemoteFileLocks, arguments({2, 3}), "Wrong argument format for DemoteFileLocks stored proc!"},
      {Names::kDemoteFileLocksExact, arguments({2, 3, 4, 5}),
       "Wrong argument format for DemoteFileLocksExact stored proc!"},
      {Names::kUnlockHost, arguments({2, 3}), "Wrong argument format for UnlockHost stored proc!"},
      {Names::kRenewFileLocks, arguments({}), "Wrong argument format for UnlockHost stored proc!"},
      {Names::kListFileLocks, arguments({1, 2}), "Wrong argument format for ListFileLocks stored proc!"},
      // A list element that is not a nested tuple.
      {Names::kUnlockFiles, arguments({2, 3}), "Wrong argument format for UnlockFiles stored proc!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.procedure) + " " + c.arguments.ToString());
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { store.Invoke(c.procedure, c.arguments); }).message,
              c.message);
  }
  // A client lock of two elements.
  Tuple twoElementLock;
  Tuple badLock = VersionElement(kFile);
  badLock.Append(TupleElement(static_cast<uint64_t>(1)));
  AppendNested(twoElementLock, badLock);
  AppendNested(twoElementLock, Tuple());
  twoElementLock.Append(TupleElement(static_cast<uint32_t>(2))).Append(TupleElement(static_cast<uint8_t>(5)));
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { store.Invoke(Names::kLockFiles, twoElementLock); }).message,
            "Invalid client lock format");
  // Bytes that are no tuple at all.
  ProcParams garbage(Names::kLockFiles);
  garbage.argument = Tuple(ConstTuple(std::string("\xff\xff\xff", 3)));
  EXPECT_THROW(CallExternal(0, store.metaStore, &MetaStoreBase::InvokeProc, garbage), InvalidArgumentException);
  // Nothing was locked by any of them.
  EXPECT_TRUE(store.Lock(Whole(kFile), 9, LockType::Exclusive).granted);
}

TEST_F(FileLockingServiceTest, FreeFilesAreGrantedWithTheirNodeDataUnlessAnActionIsGiven) {
  LockingStore store(dir_.Path() / "meta");
  store.PutNode(kFile, true, 2);
  store.PutNode(kOther, true, 1);
  store.PutNode(kThird);
  // Node 3 holds the third file: the prelock of node 2 on it gets one
  // attempt and no retries.
  EXPECT_TRUE(store.Lock(Whole(kThird), 3, LockType::Exclusive).granted);

  const LockAnswer withData =
      ParseLockAnswer(store.Invoke(Names::kLockFiles, LockArguments(Whole(kFile), {Whole(kOther), Whole(kThird)}, 2,
                                                                    LockType::ProtectedWrite, std::nullopt)));
  EXPECT_TRUE(withData.granted);
  EXPECT_EQ(withData.prelocks, (std::vector<bool>{true, false}));
  // Node record, parent link and extras of the two granted files.
  EXPECT_EQ(withData.records.size(), 4u + 3u);
  EXPECT_EQ(store.timing.Polls(), 0);

  // With the action element, whatever it holds, no data comes along.
  for (uint8_t action : {0, 1, 7}) {
    const LockAnswer noData = store.Lock(Range(kOther, 0, 9), 4, LockType::ConcurrentRead, {}, action);
    EXPECT_TRUE(noData.granted);
    EXPECT_TRUE(noData.prelocks.empty());
    EXPECT_TRUE(noData.records.empty());
  }
  // Every node that got something was reported alive.
  EXPECT_EQ(store.gc->Renewals(), (std::vector<NodeId>{3, 2, 4, 4, 4}));
  const LockingPerf perf = store.Perf();
  EXPECT_EQ(perf.lockFiles.succeeded, 5u);
  EXPECT_EQ(perf.prelock.succeeded, 1u);
  EXPECT_EQ(perf.prelock.failed, 1u);
  EXPECT_EQ(perf.lockFilesInFlight, 0u);
}

TEST_F(FileLockingServiceTest, AContendedFilePollsWaitsInLineAndThenKeepsItsWindow) {
  LockingStore store(dir_.Path() / "meta");
  ASSERT_TRUE(store.Lock(Whole(kFile), 1, LockType::Exclusive).granted);

  // One immediate attempt, 80 polls in the window, one more at the head of
  // the line.
  EXPECT_FALSE(store.Lock(Whole(kFile), 2, LockType::ConcurrentRead).granted);
  EXPECT_EQ(store.timing.Polls(), 81);
  EXPECT_EQ(store.timing.NowMs(), 4050);

  // The window restarted at the failure; 4 s after its start a request
  // fails after its one attempt, without polling.
  store.timing.Advance(std::chrono::milliseconds(4000));
  EXPECT_FALSE(store.Lock(Whole(kFile), 2, LockType::ConcurrentRead).granted);
  EXPECT_EQ(store.timing.Polls(), 81);
  // The contended file is reported to renewing nodes.
  Tuple node;
  node.Append(TupleElement(static_cast<uint32_t>(2)));
  const MetaStoreProcResult renewed = store.Invoke(Names::kRenewFileLocks, node);
  EXPECT_EQ(ConstTuple(ConstTuple(renewed.value.GetRange()).Get(0)).ToString(), VersionElement(kFile).ToString());

  // The holder goes: the window closes and the next request is granted at
  // once.
  store.UnlockHost(1);
  EXPECT_TRUE(store.Lock(Whole(kFile), 2, LockType::ConcurrentRead).granted);
  EXPECT_EQ(store.timing.Polls(), 81);
  const LockingPerf perf = store.Perf();
  EXPECT_EQ(perf.lockFiles.failed, 2u);
  EXPECT_EQ(perf.lockFiles.succeeded, 2u);
}

// A file that nodes take in turns keeps its window from its last hand-over:
// a request that comes once the window of the first refusal would have run
// out still waits its turn in line, where it would be refused at once and
// sent to the back of the line.
TEST_F(FileLockingServiceTest, AFileThatChangesHandsKeepsItsWindowFromTheHandOver) {
  using Actions = FileLockingService::StoredProc::LockFiles::Actions;
  LockingStore store(dir_.Path() / "meta");
  ASSERT_TRUE(store.Lock(Range(kFile, 0, 99), 1, LockType::Exclusive).granted);
  // Another range keeps the file contended throughout.
  ASSERT_TRUE(store.Lock(Range(kFile, 200, 299), 4, LockType::Exclusive).granted);
  // The refusal opens the window.
  EXPECT_FALSE(store.Lock(Range(kFile, 0, 99), 2, LockType::Exclusive, {}, Actions::kAnswerAtOnce).granted);
  store.UnlockHost(1);
  // 3 s in, the range changes hands.
  store.timing.Advance(std::chrono::milliseconds(3000));
  ASSERT_TRUE(store.Lock(Range(kFile, 0, 99), 2, LockType::Exclusive).granted);
  ASSERT_EQ(store.timing.Polls(), 0);

  // 4.5 s after the first refusal, 1.5 s after the hand-over: the 2.5 s
  // left of the window polled, then once more at the head of the line.
  store.timing.Advance(std::chrono::milliseconds(1500));
  EXPECT_FALSE(store.Lock(Range(kFile, 0, 99), 3, LockType::ConcurrentRead).granted);
  EXPECT_EQ(store.timing.Polls(), 50 + 1);
}

// A caller that was promised not to wait is answered after the one attempt,
// whether the file's window is new, running or over; the window opens all
// the same, so that the holder hears in its renewals that the file is
// wanted, and a blocking request within it still retries for the rest.
TEST_F(FileLockingServiceTest, ANonBlockingLockIsAnsweredAfterOneAttemptAndStillOpensTheFilesWindow) {
  using Actions = FileLockingService::StoredProc::LockFiles::Actions;
  constexpr uint8_t kAtOnce = Actions::kNoNodeData | Actions::kAnswerAtOnce;
  LockingStore store(dir_.Path() / "meta");
  store.PutNode(kOther);
  ASSERT_TRUE(store.Lock(Whole(kFile), 1, LockType::Exclusive).granted);

  // The prelocks get their one attempt each, as ever.
  const LockAnswer refused = store.Lock(Whole(kFile), 2, LockType::ConcurrentRead, {Whole(kOther)}, kAtOnce);
  EXPECT_FALSE(refused.granted);
  EXPECT_EQ(refused.prelocks, std::vector<bool>{true});
  EXPECT_EQ(store.timing.Polls(), 0);
  Tuple holder;
  holder.Append(TupleElement(static_cast<uint32_t>(1)));
  const MetaStoreProcResult renewed = store.Invoke(Names::kRenewFileLocks, holder);
  EXPECT_EQ(ConstTuple(ConstTuple(renewed.value.GetRange()).Get(0)).ToString(), VersionElement(kFile).ToString());

  // 1 s into the window: a blocking request polls the 3 s left, then once
  // more at the head of the line; a non-blocking one still does not wait.
  store.timing.Advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(store.Lock(Whole(kFile), 2, LockType::ConcurrentRead).granted);
  EXPECT_EQ(store.timing.Polls(), 61);
  EXPECT_FALSE(store.Lock(Whole(kFile), 3, LockType::ConcurrentRead, {}, kAtOnce).granted);
  EXPECT_EQ(store.timing.Polls(), 61);

  store.UnlockHost(1);
  EXPECT_TRUE(store.Lock(Whole(kFile), 3, LockType::ConcurrentRead, {}, kAtOnce).granted);
  EXPECT_EQ(store.timing.Polls(), 61);
}

TEST_F(FileLockingServiceTest, AWaitingNodeGetsTheLockAtTheAttemptAfterTheRelease) {
  LockingStore store(dir_.Path() / "meta");
  ASSERT_TRUE(store.Lock(Range(kFile, 0, 99), 1, LockType::Exclusive).granted);
  std::future<MetaStoreProcResult> release;
  store.timing.OnPoll([&](int poll) {
    if (poll == 10) {
      Tuple node;
      node.Append(TupleElement(static_cast<uint32_t>(1)));
      release = store.InvokeLater(Names::kUnlockHost, node);
    }
  });
  // Overlapping range, conflicting level. The release runs while the tenth
  // poll waits, and that poll's attempt takes the lock.
  EXPECT_TRUE(store.Lock(Range(kFile, 50, 150), 2, LockType::ProtectedWrite).granted);
  EXPECT_EQ(store.timing.Polls(), 10);
  release.get();
  // Disjoint ranges never wait.
  EXPECT_TRUE(store.Lock(Range(kFile, 151, 200), 3, LockType::Exclusive).granted);
  EXPECT_EQ(store.timing.Polls(), 10);
}

TEST_F(FileLockingServiceTest, NodesAreServedInTheOrderTheyCameEvenWhenTheFileSuitsALaterOne) {
  LockingStore store(dir_.Path() / "meta");
  ASSERT_TRUE(store.Lock(Whole(kFile), 1, LockType::ConcurrentRead).granted);
  // Node 2 waits for Exclusive, which node 1's lock refuses; node 3 comes
  // during node 2's first poll and asks for a level that node 1's lock
  // allows, yet waits until node 2 has given up.
  std::future<MetaStoreProcResult> third;
  store.timing.OnPoll([&](int poll) {
    if (poll == 1) {
      third = store.LockLater(Whole(kFile), 3, LockType::ConcurrentRead);
    }
  });
  std::future<MetaStoreProcResult> second = store.LockLater(Whole(kFile), 2, LockType::Exclusive);
  const LockAnswer thirdAnswer = ParseLockAnswer([&] {
    // The hook sets `third` on the store's actor before node 2's call can end.
    const LockAnswer secondAnswer = ParseLockAnswer(second.get());
    EXPECT_FALSE(secondAnswer.granted);
    return third.get();
  }());
  EXPECT_TRUE(thirdAnswer.granted);
  EXPECT_EQ(store.Perf().lockFilesInFlight, 0u);
}

// A node's "UnlockHost" ends the run of the node that its lock calls still
// waiting here were sent from: the next run's start frees what a run that
// died held, and a call of that run granted afterwards would belong to no run
// of the node that knows of it, while the next run's renewals kept it. Such a
// call stops waiting and is granted nothing, neither its main lock nor its
// prelocks; the node's calls after the release are served as ever.
TEST_F(FileLockingServiceTest, ALockCallWaitingWhenItsNodesLocksAreReleasedIsGrantedNothing) {
  LockingStore store(dir_.Path() / "meta");
  store.PutNode(kOther);
  ASSERT_TRUE(store.Lock(Range(kFile, 0, 99), 1, LockType::Exclusive).granted);
  std::vector<std::future<MetaStoreProcResult>> releases;
  store.timing.OnPoll([&](int poll) {
    // Both run before the poll's attempt: the holder lets go, and node 2
    // starts again.
    if (poll == 5) {
      for (const uint32_t node : {1u, 2u}) {
        Tuple argument;
        argument.Append(TupleElement(node));
        releases.push_back(store.InvokeLater(Names::kUnlockHost, argument));
      }
    }
  });
  const LockAnswer answer = store.Lock(Range(kFile, 50, 150), 2, LockType::Exclusive, {Whole(kOther)});
  EXPECT_FALSE(answer.granted);
  EXPECT_EQ(answer.prelocks, std::vector<bool>{false});
  EXPECT_EQ(store.timing.Polls(), 5) << "the call went on waiting for a run that had ended";
  store.timing.OnPoll(nullptr);
  for (std::future<MetaStoreProcResult>& release : releases) {
    release.get();
  }
  // Nothing of node 2's is held: node 3 gets both at its first attempt.
  EXPECT_TRUE(store.Lock(Range(kFile, 0, 199), 3, LockType::Exclusive).granted);
  EXPECT_TRUE(store.Lock(Whole(kOther), 3, LockType::Exclusive).granted);
  EXPECT_EQ(store.timing.Polls(), 5);
  store.UnlockHost(3);
  const LockAnswer again = store.Lock(Range(kFile, 50, 150), 2, LockType::Exclusive, {Whole(kOther)});
  EXPECT_TRUE(again.granted);
  EXPECT_EQ(again.prelocks, std::vector<bool>{true});
  EXPECT_EQ(store.Perf().lockFilesInFlight, 0u);
}

TEST_F(FileLockingServiceTest, AFileWhoseNodeRecordIsDeletedIsNeverGranted) {
  LockingStore store(dir_.Path() / "meta");
  store.PutNode(kFile);
  store.DeleteNodeRecord(kFile);
  const LockAnswer answer = store.Lock(Whole(kFile), 2, LockType::Exclusive);
  EXPECT_FALSE(answer.granted);
  // Treated as contended: polled, waited in line, and nothing kept.
  EXPECT_EQ(store.timing.Polls(), 81);
  EXPECT_EQ(store.Perf().lockedFiles, 0u);
  // A live node record does not stand in the way.
  store.PutNode(kOther);
  EXPECT_TRUE(store.Lock(Whole(kOther), 2, LockType::Exclusive).granted);
}

TEST_F(FileLockingServiceTest, ACollectorFailureEndsTheCallWithoutLeavingItInFlight) {
  LockingStore store(dir_.Path() / "meta");
  store.gc->SetFailing(true);
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { store.Lock(Whole(kFile), 2, LockType::Exclusive); }).message,
            "collector refused");
  const LockingPerf perf = store.Perf();
  EXPECT_EQ(perf.lockFilesInFlight, 0u);
  EXPECT_EQ(perf.lockFiles.succeeded + perf.lockFiles.failed, 1u);
  // The lock itself was taken before the notice failed and stays held.
  EXPECT_FALSE(store.Lock(Whole(kFile), 3, LockType::Exclusive, {}, 1).granted);
}

TEST_F(FileLockingServiceTest, WithoutACollectorLocksAreStillGranted) {
  LockingStore store(dir_.Path() / "meta", false);
  EXPECT_TRUE(store.Lock(Whole(kFile), 2, LockType::Exclusive).granted);
}

Tuple FileList(const std::vector<FileId>& files) {
  Tuple list;
  for (const FileId& file : files) {
    list.Append(TupleElement(static_cast<const Version&>(file)));
  }
  Tuple arguments;
  AppendNested(arguments, list);
  return arguments;
}

TEST_F(FileLockingServiceTest, LockedFilesAreFetchedInPartsResumingAtTheFileThatOverflowed) {
  LockingStore store(dir_.Path() / "meta");
  store.PutNode(kFile, true, 1);   // 3 records
  store.PutNode(kOther, true, 3);  // 5 records
  store.PutNode(kThird);           // 2 records
  const Tuple files = FileList({kFile, kOther, kThird});

  MetaStoreProcResult all = store.Invoke(Names::kFetchLockedFiles, files);
  EXPECT_EQ(RecordKeys(all).size(), 10u);
  EXPECT_EQ(all.secondValue.DataSize(), 0u);

  // Room for 5 records: the second file overflows and is named.
  MetaStoreProcResult first = store.Invoke(Names::kFetchLockedFiles, files, Tuple(), 5);
  EXPECT_EQ(ConstTuple(first.secondValue.GetRange()).ToString(), VersionElement(kOther).ToString());
  MetaStoreProcResult rest = store.Invoke(Names::kFetchLockedFiles, files, first.secondValue);
  // The overflowing file comes again in full, then the last one.
  EXPECT_EQ(RecordKeys(rest).size(), 7u);
  EXPECT_EQ(rest.secondValue.DataSize(), 0u);

  // A resume point outside the list fetches nothing.
  MetaStoreProcResult none = store.Invoke(Names::kFetchLockedFiles, files, VersionElement(FileId(99, 9)));
  EXPECT_TRUE(RecordKeys(none).empty());
  EXPECT_EQ(none.secondValue.DataSize(), 0u);
  EXPECT_EQ(store.Perf().fetch.succeeded, 4u);
}

}  // namespace
}  // namespace FileLockingTest

// Typed calls to the file-locking interfaces on a real actor system: from a
// plain thread and from inside a resumable actor, with results, exceptions
// and argument copies; the do-nothing clients; the prelock generators
// against a file-system actor.
#include "FileSystem/Locking/FileLocking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystem/Locking/FileSystemLockingCalls.h"
#include "FileSystemRefusals.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using KeyRangeLocking::LockType;

// Calls actors through pointers to interface methods, once from the test thread and once from
// inside another actor, and checks that both see the same results and exceptions. The fixture owns
// the actor system, and Create turns an object a test has made into an actor of it. Small relay
// actors repeat a call from within, so a test reaches them with CallExternal and they reach the
// target in turn. Other tests cover argument copies, the clients that grant everything, and the
// prelock generators.
const FileId kFile(5, 2);

/// Grants byte ranges of even offsets, refuses odd ones, and fails the
/// release of a range it never saw. Keeps what it was asked.
class RecordingLocking final : public CallableActor<FileLocking> {
 public:
  bool LockFile(const FileHandle&, LockType type, const PrelockListGen::Func&, Hint hint,
                const std::stop_token&) override {
    // True only for this pair of values, so the answer shows that both the type and the hint
    // arrived: Exclusive with hint 1 is granted, Exclusive with hint 0 is not.
    return type == LockType::Exclusive && hint == 1;
  }
  bool LockFileExclPerNode(const FileHandle&) override { return true; }
  void ClearLocks(const FileHandle&) override {}
  bool LockByteRange(const LockFileParams& params) override {
    // The call runs on a dispatcher thread while Seen may be called from the test's.
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back(params);
    // The answer depends on the argument alone: offset 4 is granted, offset 5 refused. A caller
    // can thus tell which offset the callee really received.
    return params.offset % 2 == 0;
  }
  void UnlockByteRange(const UnlockFileParams&) override {
    // Thrown whatever the parameters are, so the tests can pass a default UnlockFileParams.
    ORVIK_THROW(NotLockedException("The range is not locked."));
  }
  void RenewLock() override {}
  bool AcquireClientLockExclusive(const FileId&, const PrelockListGen::Func&, const std::stop_token&) override {
    return false;
  }
  void ReleaseClientLockExclusive(const FileId&) override {}
  std::shared_ptr<const FileLockLease> GetLease() override { return nullptr; }
  FileLocksInfo ListLocks(ListLocksPolicy policy) override {
    FileLocksInfo info;
    // The policy is sent back in the lock time field, the only purpose of that value here. A
    // caller that passes 3 must read a lock time of 3.
    info.fileLocks.push_back(FileLockEntry{kFile, LockType::ProtectedRead, {3, 0}, policy});
    return info;
  }

  std::vector<LockFileParams> Seen() {
    // Returns a copy made under the mutex, so the test can walk it without holding the lock.
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<LockFileParams> seen_;
};

/// Makes the same calls from inside a resumable actor.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual bool Lock(ActorRef target, LockFileParams params) = 0;
  virtual std::string Unlock(ActorRef target) = 0;
  virtual uint64_t ListTime(ActorRef target, ListLocksPolicy policy) = 0;
};

// Each method forwards to the target it is given, so the inner SyncCall is made in an actor's
// context instead of on a plain thread.
class CallerActor final : public CallableActor<Caller> {
 public:
  bool Lock(ActorRef target, LockFileParams params) override {
    return SyncCall(0, target, &FileLocking::LockByteRange, params);
  }
  std::string Unlock(ActorRef target) override {
    // The exception is caught inside the actor, by its own type, and only its message goes back.
    // An empty string would mean that the unlock did not throw, and another exception type would
    // leave through the call.
    try {
      SyncCall(0, target, &FileLocking::UnlockByteRange, UnlockFileParams{});
    } catch (const NotLockedException& e) {
      return GetOriginalExceptionMessage(e);
    }
    return "";
  }
  uint64_t ListTime(ActorRef target, ListLocksPolicy policy) override {
    // The checked access turns an empty listing into an exception instead of undefined behaviour.
    return SyncCall(0, target, &FileLocking::ListLocks, policy).fileLocks.at(0).lockTime;
  }
};

/// A file-system actor that names two siblings.
class SiblingFileSystem final : public CallableActor<FileSystemInternalRefusals> {
 public:
  PrelockListGen::FilePrelockList ListLockableSiblings(const FileId& file) override {
    // Derived from the id asked about, keeping its node: for kFile, counter 5 on node 2, the
    // answer is counters 6 and 7 on node 2.
    return {FileId(file.GetCounter() + 1, file.GetNodeId()), FileId(file.GetCounter() + 2, file.GetNodeId())};
  }
  void InvalidateCache(const std::vector<FileId>&) override {}
  void SyncFiles(const std::vector<FileId>&) override {}
  void SyncAll() override {}
  void LocksLost(const std::vector<FileId>&, const std::vector<uint64_t>&) override {}
};

/// Runs a prelock generator from inside a resumable actor, as the
/// file-locking client does.
class GeneratorRunner {
 public:
  virtual ~GeneratorRunner() = default;
  virtual size_t Run(PrelockListGen::Func generator, ActorRef fileSystem) = 0;
};

class GeneratorRunnerActor final : public CallableActor<GeneratorRunner> {
 public:
  size_t Run(PrelockListGen::Func generator, ActorRef fileSystem) override {
    // The generator is invoked here, on the actor, so any call it makes to the file system starts
    // from an actor's context. Only the number of ids is returned, which is enough to tell the
    // generators apart.
    return generator(fileSystem, kFile).size();
  }
};

class FileLockingCallsTest : public ::testing::Test {
 protected:
  FileLockingCallsTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}
  // The actors are stopped within the test deadline before the system itself is destroyed.
  ~FileLockingCallsTest() override { system_.Stop(test_support::kDeadline); }

  // The factory returns the object it was given, so a test can keep a pointer of the concrete
  // type, as with RecordingLocking and its Seen. The fixture does not delete the object.
  template <typename A>
  ActorRef Create(const std::string& name, A* actor) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, [actor] { return actor; });
  }

  ActorSystem system_;
};

TEST_F(FileLockingCallsTest, PlainThreadsAndActorsGetTheSameAnswers) {
  auto* locking = new RecordingLocking();
  ActorRef target = Create("FileLockingClient", locking);
  ActorRef caller = Create("Caller", new CallerActor());
  for (uint64_t offset : {4u, 5u}) {
    SCOPED_TRACE(offset);
    LockFileParams params{FileHandle{kFile, 1}, offset, 10, WaitType::NonBlocking, LockType::Exclusive};
    // Repeats the callee's own rule, so one pass of the loop expects a grant and the other a
    // refusal, for both kinds of caller.
    const bool expected = offset % 2 == 0;
    EXPECT_EQ(SyncCall(0, target, &FileLocking::LockByteRange, params), expected);
    EXPECT_EQ(CallExternal(0, caller, &Caller::Lock, target, params), expected);
  }
  // The policy byte travels unchanged, both ways of waiting.
  EXPECT_EQ(SyncCall(0, target, &FileLocking::ListLocks, ListLocksPolicy{3}).fileLocks.at(0).lockTime, 3u);
  EXPECT_EQ(CallExternal(0, caller, &Caller::ListTime, target, ListLocksPolicy{2}), 2u);
  // The generator yields no siblings and the default token can never be stopped, so only the type
  // and the hint decide the answer.
  EXPECT_TRUE(SyncCall(0, target, &FileLocking::LockFile, FileHandle{kFile, 1}, LockType::Exclusive,
                       PrelockListGen::Empty, FileLocking::Hint{1}, std::stop_token()));
  EXPECT_FALSE(SyncCall(0, target, &FileLocking::LockFile, FileHandle{kFile, 1}, LockType::Exclusive,
                        PrelockListGen::Empty, FileLocking::Hint{0}, std::stop_token()));
}

TEST_F(FileLockingCallsTest, TheCalleesExceptionReachesBothKindsOfCaller) {
  ActorRef target = Create("FileLockingClient", new RecordingLocking());
  ActorRef caller = Create("Caller", new CallerActor());
  // The exception must arrive as its own type, not just as some failure, for the typed catch to
  // match.
  const Thrown thrown =
      ThrownBy<NotLockedException>([&] { SyncCall(0, target, &FileLocking::UnlockByteRange, UnlockFileParams{}); });
  EXPECT_EQ(thrown.message, "The range is not locked.");
  // Here the message was read inside the calling actor and came back as an ordinary result.
  EXPECT_EQ(CallExternal(0, caller, &Caller::Unlock, target), "The range is not locked.");
}

TEST_F(FileLockingCallsTest, TheCallWorksOnCopiesOfItsArguments) {
  auto* locking = new RecordingLocking();
  ActorRef target = Create("FileLockingClient", locking);
  // Declared outside the block because the answer is collected after the arguments are gone.
  std::future<bool> answer;
  {
    auto params = std::make_unique<LockFileParams>(
        LockFileParams{FileHandle{kFile, 9, 4}, 8, 16, WaitType::Blocking, LockType::ProtectedRead});
    // This returns a future without waiting for the callee, so the arguments have to be copied
    // before it returns.
    answer = MakeExternalCall(0, target, &FileLocking::LockByteRange, *params);
    // Overwritten and destroyed before the callee may have run.
    params->offset = 1;
    params.reset();
  }
  EXPECT_TRUE(answer.get());
  // Read only after the future is ready, when the callee has certainly recorded its parameters.
  const std::vector<LockFileParams> seen = locking->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].offset, 8u);
  EXPECT_EQ(seen[0].handle, (FileHandle{kFile, 9, 4}));
}

TEST_F(FileLockingCallsTest, TheInMemoryClientsGrantEveryLockAndListNothing) {
  // The two clients serve different interfaces, and the older one's methods take other arguments,
  // mostly an extra FileId. That is why the calls below are written out for each.
  ActorRef current = Create("FileLockingClient", new EmptyFileLockingClient());
  ActorRef older = Create("V3FileLockingClient", new V3::EmptyFileLockingClient());
  const FileHandle handle{kFile, 1};
  const LockFileParams range{handle, 0, 1, WaitType::NonBlocking, LockType::Exclusive};
  EXPECT_TRUE(SyncCall(0, current, &FileLocking::LockFile, handle, LockType::ConcurrentRead, PrelockListGen::Empty,
                       FileLocking::Hint{0}, std::stop_token()));
  EXPECT_TRUE(SyncCall(0, current, &FileLocking::LockFileExclPerNode, handle));
  EXPECT_TRUE(SyncCall(0, current, &FileLocking::LockByteRange, range));
  EXPECT_TRUE(SyncCall(0, current, &FileLocking::AcquireClientLockExclusive, kFile, PrelockListGen::Empty,
                       std::stop_token()));
  // No matching lock bookkeeping is needed: unlocking with no range given must simply return, as
  // must the sync notice, which belongs to a second interface of the same actor.
  SyncCall(0, current, &FileLocking::UnlockByteRange, UnlockFileParams{handle, std::nullopt});
  SyncCall(0, current, &FileLockingControl::NotifySync);
  const FileLocksInfo listed = SyncCall(0, current, &FileLocking::ListLocks, kListLocksResolvePaths);
  EXPECT_TRUE(listed.fileLocks.empty());
  EXPECT_TRUE(listed.parentLocks.empty());

  EXPECT_TRUE(SyncCall(0, older, &V3::FileLocking::LockByteRange, range, FileId()));
  EXPECT_TRUE(SyncCall(0, older, &V3::FileLocking::LockFile, handle, LockType::Exclusive, FileId()));
  EXPECT_TRUE(SyncCall(0, older, &V3::FileLocking::LockParentId, kFile));
  EXPECT_TRUE(SyncCall(0, older, &V3::FileLocking::LockFileExclPerNode, handle, FileId()));
  // Nobody else holds a lock.
  EXPECT_FALSE(SyncCall(0, older, &V3::FileLocking::HasRemoteLocks, kFile, FileId()));
  EXPECT_TRUE(SyncCall(0, older, &V3::FileLocking::ListLocks).fileLocks.empty());
  // The notices the format's locking client is sent are taken and do
  // nothing; the current format's interface is not served.
  SyncCall(0, older, &MetaStoreObserver::OnRemoteUpdates, MetaStoreObserver::MetaStoreTransaction{});
  SyncCall(0, older, &Config::ConfigObserver::OnConfigChanged, Config::SettingList{});
  // An ordinary call after the notices shows that the actor still answers.
  EXPECT_TRUE(SyncCall(0, older, &V3::FileLocking::LockParentId, kFile));
  // Sending a method of an interface the actor does not have must end in an exception at the
  // caller, not in a call that never completes.
  EXPECT_THROW(SyncCall(0, older, &FileLocking::LockFileExclPerNode, handle), NotImplementedException);
}

TEST_F(FileLockingCallsTest, PrelockGeneratorsAskTheFileSystemActor) {
  ActorRef fileSystem = Create("FileSystem", new SiblingFileSystem());
  ActorRef runner = Create("Runner", new GeneratorRunnerActor());
  struct Case {
    const char* name;
    // Points at the generator object itself, so the table holds no copy of it; the call below
    // dereferences it.
    const PrelockListGen::Func* generator;
    size_t size;
  };
  // The sizes follow from SiblingFileSystem, which names two siblings for any file, and from the
  // generator that returns none.
  const std::vector<Case> cases = {
      {"Empty", &PrelockListGen::Empty, 0},
      {"LockableSiblings", &PrelockListGen::LockableSiblings, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocking from this thread, awaiting inside an actor.
    EXPECT_EQ((*c.generator)(fileSystem, kFile).size(), c.size);
    // The generator travels to the runner as an argument and is run there, so the same function
    // must give the same count when it has to await its answer.
    EXPECT_EQ(
        callable_test::FinishRunnerCall(MakeExternalCall(0, runner, &GeneratorRunner::Run, *c.generator, fileSystem),
                                        system_, runner, __FILE__, __LINE__),
        c.size);
  }
}

}  // namespace

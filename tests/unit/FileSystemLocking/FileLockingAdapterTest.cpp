// The adapter between the file-system actor and the file-locking actor of
// either kelsum generation: which operation each call becomes, what reaches
// the file-locking actor, and how exclusive locks turn into guards. The
// file-locking actors here record what they are asked and answer as the
// test says (the older generation's client is not part of this area); the
// current generation's real client meets the adapter in the hub's
// end-to-end tests.
#include "FileSystem/Locking/FileLockingAdapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyRangeLocking/LockedInterval.h"
#include "ThrownBy.h"
#include "LockingTestSupport.h"
#include "TestDeadline.h"

namespace {

using KeyRangeLocking::LockType;

const FileId kFile(30, 5);
const FileId kParent(31, 5);
const FileId kSibling(32, 5);
const FileId kFuture(33, 5);

/// Names one sibling and one future id (its number plus the count), so
/// that a generator run against it shows which generator it was.
class SiblingFileSystem final : public CallableActor<FileSystemInternalRefusals> {
 public:
  PrelockListGen::FilePrelockList ListLockableSiblings(const FileId&) override { return {kSibling}; }
  PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) override {
    return {FileId(kFuture.GetCounter() + count, kFuture.GetNodeId())};
  }
  void InvalidateCache(const std::vector<FileId>&) override {}
  void SyncFiles(const std::vector<FileId>&) override {}
  void SyncAll() override {}
  void LocksLost(const std::vector<FileId>&, const std::vector<uint64_t>&) override {}
};

/// What both recorders share: the calls as text, the answers to give.
class Recorder {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(call);
  }
  bool answer = true;
  bool throwOnRelease = false;
  ActorRef fileSystem;

 protected:
  /// The generator's list for kFile, as ids' sequences.
  std::string Prelocks(const PrelockListGen::Func& prelock) {
    std::ostringstream text;
    text << "[";
    for (const FileId& id : prelock(fileSystem, kFile)) {
      text << " " << id.GetCounter();
    }
    text << " ]";
    return text.str();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

template <typename T>
std::string Text(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

class CurrentLocking final : public CallableActor<FileLocking, FileLockingControl, FileLockingInternal>,
                             public Recorder {
 public:
  bool LockFile(const FileHandle& handle, LockType type, const PrelockListGen::Func& prelock, Hint hint,
                const std::stop_token&) override {
    Record("LockFile " + Text(handle) + " " + Text(type) + " " + Prelocks(prelock) + " hint " +
           std::to_string(hint));
    return answer;
  }
  bool LockFileExclPerNode(const FileHandle& handle) override {
    Record("LockFileExclPerNode " + Text(handle));
    return answer;
  }
  void ClearLocks(const FileHandle& handle) override { Record("ClearLocks " + Text(handle)); }
  bool LockByteRange(const LockFileParams& params) override {
    Record("LockByteRange " + Text(params));
    return answer;
  }
  void UnlockByteRange(const UnlockFileParams& params) override {
    Record("UnlockByteRange " + Text(params));
    ORVIK_THROW(NotLockedException("The range is not locked."));
  }
  void RenewLock() override { Record("RenewLock"); }
  bool AcquireClientLockExclusive(const FileId& file, const PrelockListGen::Func& prelock,
                                  const std::stop_token&) override {
    Record("AcquireClientLockExclusive " + std::to_string(file.GetCounter()) + " " + Prelocks(prelock));
    return answer;
  }
  void ReleaseClientLockExclusive(const FileId& file) override {
    Record("ReleaseClientLockExclusive " + std::to_string(file.GetCounter()));
    if (throwOnRelease) {
      ORVIK_THROW(InvalidStateException("release failed"));
    }
  }
  std::shared_ptr<const FileLockLease> GetLease() override { return nullptr; }
  FileLocksInfo ListLocks(ListLocksPolicy policy) override {
    Record("ListLocks " + std::to_string(policy));
    return {};
  }
  void Shutdown() override {}
  void Initialize(const ActorRef&) override {}
  void NotifySync() override { Record("NotifySync"); }
  void ReleaseDecayedClientLocks() override { Record("ReleaseDecayedClientLocks"); }
  void RenewLockAndSchedule() override {}
  void ReleaseClientLocksLoop() override {}
  void TriggerReleaseClientLocks() override {}
  std::vector<std::pair<ClientLock, KeyRangeLocking::LockType>> HeldClientLocks() override { return {}; }
};

class OlderLocking final : public CallableActor<V3::FileLocking, FileLockingControl>, public Recorder {
 public:
  static std::string Parent(const FileId& parent) { return " parent " + std::to_string(parent.GetCounter()); }
  bool LockByteRange(const LockFileParams& params, const FileId& parentId) override {
    Record("LockByteRange " + Text(params) + Parent(parentId));
    return answer;
  }
  bool LockFile(const FileHandle& handle, LockType type, const FileId& parentId) override {
    Record("LockFile " + Text(handle) + " " + Text(type) + Parent(parentId));
    return answer;
  }
  bool LockParentId(const FileId& parentId) override {
    Record("LockParentId" + Parent(parentId));
    return answer;
  }
  void UnlockByteRange(const UnlockFileParams& params, const FileId& parentId) override {
    Record("UnlockByteRange " + Text(params) + Parent(parentId));
  }
  void ClearAllLocksForFileHandle(const FileHandle& handle, const FileId& parentId) override {
    Record("ClearAllLocksForFileHandle " + Text(handle) + Parent(parentId));
  }
  void RenewLock() override {}
  void ClearDecayedParentLocks() override { Record("ClearDecayedParentLocks"); }
  bool LockFileExclPerNode(const FileHandle& handle, const FileId& parentId) override {
    Record("LockFileExclPerNode " + Text(handle) + Parent(parentId));
    return answer;
  }
  bool HasRemoteLocks(const FileId& file, const FileId& parentId) override {
    Record("HasRemoteLocks " + std::to_string(file.GetCounter()) + Parent(parentId));
    return answer;
  }
  FileLocksInfo ListLocks() override {
    Record("ListLocks");
    return {};
  }
  void Shutdown() override {}
  void Initialize(const ActorRef&) override {}
  void NotifySync() override { Record("NotifySync"); }
};

class FileLockingAdapterTest : public ::testing::Test {
 protected:
  FileLockingAdapterTest() {
    fileSystem_ =
        system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [] { return new SiblingFileSystem(); });
    current_ = new CurrentLocking();
    older_ = new OlderLocking();
    current_->fileSystem = older_->fileSystem = fileSystem_;
    CurrentLocking* current = current_;
    OlderLocking* older = older_;
    currentRef_ = system_.CreateActorOf(system_.GetDispatcher(), "Current", [current] { return current; });
    olderRef_ = system_.CreateActorOf(system_.GetDispatcher(), "Older", [older] { return older; });
  }
  ~FileLockingAdapterTest() override { system_.Stop(test_support::kDeadline); }

  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef fileSystem_;
  CurrentLocking* current_ = nullptr;
  OlderLocking* older_ = nullptr;
  ActorRef currentRef_;
  ActorRef olderRef_;
};

const FileHandle kHandle{kFile, 9};

TEST_F(FileLockingAdapterTest, EachCallReachesTheInterfaceOfTheKelsumsGeneration) {
  struct Case {
    const char* name;
    std::function<void(FileLockingAdapter&)> call;
    std::string older;    // what a format-3 kelsum's client is asked
    std::string current;  // what a format-4 kelsum's client is asked
  };
  const LockFileParams range{kHandle, 10, 5, WaitType::NonBlocking, LockType::ProtectedRead};
  const UnlockFileParams unlock{kHandle, UnlockFileParams::Range{10, 5}};
  const std::string handle = Text(kHandle);
  const std::vector<Case> cases = {
      {"open",
       [](FileLockingAdapter& a) {
         a.LockFileOnOpen(kHandle, LockType::Exclusive, kParent, PrelockListGen::LockableSiblings, 1);
       },
       "LockFile " + handle + " Exclusive parent 31", "LockFile " + handle + " Exclusive [ 32 ] hint 1"},
      {"per node", [](FileLockingAdapter& a) { a.LockFileExclPerNode(kHandle, kParent); },
       "LockFileExclPerNode " + handle + " parent 31", "LockFileExclPerNode " + handle},
      {"close", [](FileLockingAdapter& a) { a.ClearLocks(kHandle, kParent); },
       "ClearAllLocksForFileHandle " + handle + " parent 31", "ClearLocks " + handle},
      {"range", [&](FileLockingAdapter& a) { a.LockByteRange(range, kParent); },
       "LockByteRange " + Text(range) + " parent 31", "LockByteRange " + Text(range)},
      // With the ids the file-system actor draws ahead for the directories
      // made under a lock (32 of them at most), which take them.
      {"parent", [](FileLockingAdapter& a) { a.LockParent(kParent); }, "LockParentId parent 31",
       "AcquireClientLockExclusive 31 [ 65 ]"},
      {"delete", [](FileLockingAdapter& a) { a.LockForDelete(kFile, kParent); }, "HasRemoteLocks 30 parent 31",
       "AcquireClientLockExclusive 30 [ 32 ]"},
      {"list", [](FileLockingAdapter& a) { a.ListLocks(3); }, "ListLocks", "ListLocks 3"},
      {"sync", [](FileLockingAdapter& a) { a.NotifySync(); }, "NotifySync", "NotifySync"},
      {"decay", [](FileLockingAdapter& a) { a.ReleaseDecayedLocks(); }, "ClearDecayedParentLocks",
       "ReleaseDecayedClientLocks"},
  };
  FileLockingAdapter older(olderRef_, KelsumVersion::V3);
  FileLockingAdapter current(currentRef_, KelsumVersion::V4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t olderBefore = older_->Calls().size(), currentBefore = current_->Calls().size();
    c.call(older);
    c.call(current);
    ASSERT_EQ(older_->Calls().size(), olderBefore + 1);
    ASSERT_EQ(current_->Calls().size(), currentBefore + 1);
    EXPECT_EQ(older_->Calls().back(), c.older);
    EXPECT_EQ(current_->Calls().back(), c.current);
  }
  // Unlocking a range: the older interface carries the parent too.
  older.UnlockByteRange(unlock, kParent);
  EXPECT_EQ(older_->Calls().back(), "UnlockByteRange " + Text(unlock) + " parent 31");
  // Versions past 4 take the current interface.
  FileLockingAdapter newer(currentRef_, KelsumVersion::V12);
  newer.NotifySync();
  EXPECT_EQ(current_->Calls().back(), "NotifySync");
}

TEST_F(FileLockingAdapterTest, RefusalsAreResultsAndErrorsComeBackUnchanged) {
  FileLockingAdapter current(currentRef_, KelsumVersion::V4);
  current_->answer = false;
  EXPECT_FALSE(current.LockFileOnOpen(kHandle, LockType::ConcurrentRead, kParent, PrelockListGen::Empty, 0));
  EXPECT_FALSE(
      current.LockByteRange(LockFileParams{kHandle, 0, 1, WaitType::NonBlocking, LockType::Exclusive}, kParent));
  current_->answer = true;
  EXPECT_TRUE(current.LockFileOnOpen(kHandle, LockType::ConcurrentRead, kParent, PrelockListGen::Empty, 0));
  EXPECT_EQ(ThrownBy<NotLockedException>([&] {
              current.UnlockByteRange(UnlockFileParams{kHandle, std::nullopt}, kParent);
            }).message,
            "The range is not locked.");
}

TEST_F(FileLockingAdapterTest, GuardsAreGrantedAsTheClientSaysAndUnlockOnlyWhatTheyHold) {
  struct Case {
    const char* name;
    KelsumVersion version;
    bool answer;        // what the client answers
    bool forDelete;     // LockForDelete, else LockParent
    bool locked;        // the guard's IsLocked
    bool sendsRelease;  // Unlock asks the client to release
  };
  const std::vector<Case> cases = {
      {"current delete granted", KelsumVersion::V4, true, true, true, true},
      {"current delete refused", KelsumVersion::V4, false, true, false, false},
      {"current parent granted", KelsumVersion::V4, true, false, true, true},
      {"current parent refused", KelsumVersion::V4, false, false, false, false},
      // Below format 4 a delete is granted when no other node holds locks.
      {"older delete, remote locks", KelsumVersion::V3, true, true, false, false},
      {"older delete, none", KelsumVersion::V3, false, true, true, false},
      {"older parent granted", KelsumVersion::V3, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool older = c.version < KelsumVersion::V4;
    Recorder& recorder = older ? static_cast<Recorder&>(*older_) : static_cast<Recorder&>(*current_);
    recorder.answer = c.answer;
    FileLockingAdapter adapter(older ? olderRef_ : currentRef_, c.version);
    std::unique_ptr<FileLockingAdapter::FileLockGuard> guard =
        c.forDelete ? adapter.LockForDelete(kFile, kParent) : adapter.LockParent(kParent);
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->IsLocked(), c.locked);
    EXPECT_EQ(guard->GetFileId(), c.forDelete ? kFile : kParent);
    const size_t before = recorder.Calls().size();
    guard->Unlock();
    if (c.sendsRelease) {
      ASSERT_EQ(recorder.Calls().size(), before + 1);
      EXPECT_EQ(recorder.Calls().back(),
                "ReleaseClientLockExclusive " + std::to_string(guard->GetFileId().GetCounter()));
    } else {
      EXPECT_EQ(recorder.Calls().size(), before);
    }
    EXPECT_EQ(guard->IsUnlocked(), c.sendsRelease);
  }
}

TEST_F(FileLockingAdapterTest, AReleaseThatFailsStillMarksTheGuardUnlocked) {
  FileLockingAdapter adapter(currentRef_, KelsumVersion::V4);
  auto guard = adapter.LockForDelete(kFile, kParent);
  ASSERT_TRUE(guard->IsLocked());
  current_->throwOnRelease = true;
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { guard->Unlock(); }).message, "release failed");
  EXPECT_TRUE(guard->IsUnlocked());
  // Destroying a guard gives nothing back.
  auto kept = adapter.LockParent(kParent);
  const size_t before = current_->Calls().size();
  kept.reset();
  EXPECT_EQ(current_->Calls().size(), before);
}

TEST_F(FileLockingAdapterTest, TheFileSystemActorIsKeptWeakly) {
  FileLockingAdapter adapter(currentRef_, KelsumVersion::V4);
  EXPECT_EQ(adapter.GetFileSystemActor(), nullptr);
  adapter.SetFileSystemActor(fileSystem_);
  EXPECT_EQ(adapter.GetFileSystemActor(), fileSystem_);
}

}  // namespace

// Byte-range locks on open files between two clients of one kelsum, through
// their file-system actors: each actor reaches a file-locking client of its
// own, which holds its node's locks at the locking service of a hub for tests
// over TLS on 127.0.0.1. The locking clients' time is virtual and their
// periodic passes are set far apart: what a test sees follows its calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Actor/Internal/LockAuditOrder.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystem/Locking/FileLockingAudit.h"
#include "FileSystemActorChain.h"
#include "HubLocking.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "ParkingHold.h"
#include "ScopedDebugPoints.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "TempDir.h"
#include "TestDeadline.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::FsClientOptions;
using fs_test::HubLocking;
using fs_test::Path;
using KeyRangeLocking::LockType;

constexpr uint64_t kWrite = DesiredAccess::kRead | DesiredAccess::kWrite;

/// Whether the client's locking client holds a lock of the file.
bool HoldsLock(FsClient& client, const FileId& file) {
  const auto held = CallExternal(0, client.Chain().System().GetActorRef("FileLockingClient"),
                                 &FileLockingInternal::HeldClientLocks);
  return std::any_of(held.begin(), held.end(), [&](const auto& lock) { return lock.first.fileId == file; });
}

/// A directory newly made in `parent` that took none of the ids drawn
/// ahead, so that its lock is not held: the first make in it asks the hub.
Path MadeWithoutItsLock(FsClient& client, const Path& parent) {
  static int made = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const Path path = parent / ("made-" + std::to_string(made++));
    const FileHandle handle = client.CreateDir(path);
    client.Close(handle);
    if (!HoldsLock(client, handle.fileId)) {
      return path;
    }
  }
  ADD_FAILURE() << "every directory made in " << parent << " held its own lock";
  return parent;
}

class FileSystemActorLocksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// An administrator's client whose actor locks through the hub.
  FsClient& Client(NodeId node) {
    FsClientOptions options;
    options.node = node;
    options.fileLocking = locking_.Factory();
    return fs_.AddClient(options);
  }

  static bool Lock(FsClient& client, const FileHandle& handle, uint64_t offset, uint64_t length, LockType type) {
    return CallExternal(0, client.Actor(), &FileSystem::LockByteRange,
                        LockFileParams{handle, offset, length, WaitType::NonBlocking, type});
  }
  static void Unlock(FsClient& client, const FileHandle& handle, uint64_t offset, uint64_t length) {
    CallExternal(0, client.Actor(), &FileSystem::UnlockByteRange,
                 UnlockFileParams{handle, UnlockFileParams::Range{offset, length}});
  }
  static void UnlockAll(FsClient& client, const FileHandle& handle) {
    CallExternal(0, client.Actor(), &FileSystem::UnlockByteRange, UnlockFileParams{handle, std::nullopt});
  }

  /// Two clients of a file and their handles of it.
  struct RangeWriters {
    FsClient& a;
    FsClient& b;
    FileHandle mine;
    FileHandle theirs;
  };
  /// Two clients of a file of one block, each with a range of it locked
  /// (A's at 0, B's at 1000).
  RangeWriters LockRangesOfOneBlock() {
    FsClient& a = Client(1);
    FsClient& b = Client(2);
    a.WriteFile("/block.db", std::string(4096, '.'));
    fs_.Sync(a, b);
    RangeWriters writers{a, b, a.Open("/block.db", kWrite), b.Open("/block.db", kWrite)};
    EXPECT_TRUE(Lock(a, writers.mine, 0, 100, LockType::Exclusive));
    EXPECT_TRUE(Lock(b, writers.theirs, 1000, 100, LockType::Exclusive));
    return writers;
  }
  /// As LockRangesOfOneBlock, each range written (A's "AAAA" at 0, B's
  /// "BBBB" at 1000), B's flushed.
  RangeWriters WriteRangesOfOneBlock() {
    RangeWriters writers = LockRangesOfOneBlock();
    writers.a.Write(writers.mine, 0, "AAAA");
    writers.b.Write(writers.theirs, 1000, "BBBB");
    writers.b.Flush(writers.theirs);
    return writers;
  }

  /// After A's flush failed: A closes, and B, caught up with the hub, still
  /// reads its own range.
  static void CloseAndExpectTheOthersRange(const RangeWriters& writers) {
    writers.a.Close(writers.mine);
    writers.b.Chain().Synchronize();
    writers.b.Chain().AwaitInvalidations();
    EXPECT_EQ(writers.b.Read(writers.theirs, 1000, 4), "BBBB");
    writers.b.Close(writers.theirs);
  }

  /// Bytes a client must read at an offset, and what it means when not.
  struct Expected {
    uint64_t offset;
    std::string bytes;
    const char* missing = "";
  };
  /// Once B has caught up with the hub, each client reads the bytes.
  static void ExpectBothRead(const RangeWriters& writers, const std::vector<Expected>& expected) {
    writers.b.Chain().Synchronize();
    writers.b.Chain().AwaitInvalidations();
    for (const bool first : {true, false}) {
      SCOPED_TRACE(first ? "A" : "B");
      FsClient& client = first ? writers.a : writers.b;
      const FileHandle& handle = first ? writers.mine : writers.theirs;
      for (const Expected& bytes : expected) {
        EXPECT_EQ(client.Read(handle, bytes.offset, bytes.bytes.size()), bytes.bytes) << bytes.missing;
      }
    }
  }

  TempDir dir_;
  HubLocking locking_{dir_.Path() / "hub"};
  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorLocksTest, ARangeHeldByOneClientIsRefusedToTheOtherWhereTheyOverlap) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.WriteFile("/shared.db", std::string(4096, 'x'));
  fs_.Sync(a, b);
  const FileHandle mine = a.Open("/shared.db", kWrite);
  const FileHandle theirs = b.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 100, 100, LockType::ProtectedWrite));

  struct Case {
    uint64_t offset, length;
    LockType asked;
    bool granted;
  };
  // Client A holds bytes 100..199 for writing.
  const std::vector<Case> cases = {
      {150, 10, LockType::ProtectedRead, false},  // inside
      {199, 1, LockType::Exclusive, false},       // its last byte
      {90, 11, LockType::ProtectedWrite, false},  // its first byte
      {0, 100, LockType::Exclusive, true},        // just before
      {200, 50, LockType::Exclusive, true},       // just after
      {150, 10, LockType::ConcurrentRead, true},  // a reader beside a writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " " << c.asked);
    EXPECT_EQ(Lock(b, theirs, c.offset, c.length, c.asked), c.granted);
    if (c.granted) {
      Unlock(b, theirs, c.offset, c.length);
    }
  }
  b.Close(theirs);
  a.Close(mine);
}

TEST_F(FileSystemActorLocksTest, ARangeIsFreeForTheNextHandleOnceUnlockedOrItsHandleClosed) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.WriteFile("/doc", std::string(1024, 'y'));
  fs_.Sync(a, b);
  const FileHandle theirs = b.Open("/doc", kWrite);
  const FileHandle first = a.Open("/doc", kWrite);
  const FileHandle second = a.Open("/doc", kWrite);

  // Released by its unlock.
  ASSERT_TRUE(Lock(a, first, 0, 10, LockType::Exclusive));
  EXPECT_FALSE(Lock(a, second, 5, 10, LockType::Exclusive));
  EXPECT_FALSE(Lock(b, theirs, 5, 10, LockType::Exclusive));
  Unlock(a, first, 0, 10);
  ASSERT_TRUE(Lock(a, second, 5, 10, LockType::Exclusive));
  Unlock(a, second, 5, 10);

  // Every range of a handle, released by one unlock without a range.
  ASSERT_TRUE(Lock(a, first, 0, 10, LockType::Exclusive));
  ASSERT_TRUE(Lock(a, first, 500, 10, LockType::Exclusive));
  UnlockAll(a, first);
  EXPECT_TRUE(Lock(a, second, 0, 10, LockType::Exclusive));
  EXPECT_TRUE(Lock(a, second, 500, 10, LockType::Exclusive));
  UnlockAll(a, second);

  // Released by the close of its handle.
  ASSERT_TRUE(Lock(a, first, 200, 10, LockType::Exclusive));
  EXPECT_FALSE(Lock(a, second, 200, 10, LockType::Exclusive));
  a.Close(first);
  EXPECT_TRUE(Lock(a, second, 200, 10, LockType::Exclusive));
  // Client B is still kept out: its node meets the range A's node holds.
  EXPECT_FALSE(Lock(b, theirs, 200, 10, LockType::Exclusive));
  a.Close(second);
  b.Close(theirs);
}

// The node heard no renewal of its locks for longer than it trusts them: the
// hub may have handed them on. Its open handle must not write on as if it
// held the range, nor get the lock back: no call on it can, so it fails
// with an error of its own until it is closed; a handle opened afresh locks
// and writes again.
TEST_F(FileSystemActorLocksTest, AHandleWhoseLockWasLostFailsToWriteUntilItIsOpenedAgain) {
  locking_.TrustLocksFor(ClientLockKeeper::kDefaultLeaseTrust);
  FsClient& a = Client(1);
  a.WriteFile("/shared.db", std::string(4096, 'x'));
  const FileHandle mine = a.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  a.Write(mine, 0, "held");

  locking_.AgeClients(std::chrono::milliseconds(30001));
  // The lease lapsed: the write finds so by itself, before the client's own
  // pass has dropped anything.
  EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Write(mine, 0, "lost"); }).message, kLockLostText);
  EXPECT_EQ(ThrownBy<LockLostException>([&] { a.SetEndOfFile(mine, 10); }).message, kLockLostText);
  EXPECT_EQ(ThrownBy<LockLostException>([&] { Lock(a, mine, 200, 10, LockType::Exclusive); }).message,
            kLockLostText);
  EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Flush(mine); }).message, kLockLostText);
  a.Close(mine);

  const FileHandle again = a.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, again, 0, 100, LockType::Exclusive));
  a.Write(again, 0, "again");
  EXPECT_EQ(a.Read(again, 0, 5), "again");
  a.Close(again);
}

ParkingHold& WriteHold();

// A reader under a lock whose lease lapsed (a process stopped past it) may
// see bytes the lock's next holder has changed since: the read fails with
// the lock's loss, whether it comes after the lapse or was on its way when
// the lease lapsed.
TEST_F(FileSystemActorLocksTest, AReadUnderALockWhoseLeaseLapsedFails) {
  locking_.TrustLocksFor(ClientLockKeeper::kDefaultLeaseTrust);
  FsClient& a = Client(1);
  a.WriteFile("/shared.db", std::string(64, 'x'));
  // At the hub before the lease lapses: a make under the directory's lock
  // that is not there yet goes with the lock.
  a.Call(static_cast<void (FileSystem::*)(const std::stop_token&)>(&FileSystem::SyncAll), std::stop_token());
  for (const bool onItsWay : {false, true}) {
    SCOPED_TRACE(onItsWay ? "on its way" : "after the lapse");
    const FileHandle mine = a.Open("/shared.db", DesiredAccess::kRead);
    ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::ProtectedRead));
    EXPECT_EQ(a.Read(mine, 0, 4), "xxxx");
    if (!onItsWay) {
      locking_.AgeClients(std::chrono::milliseconds(30001));
      EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Read(mine, 0, 4); }).message, kLockLostText);
    } else {
      ParkingHold& hold = WriteHold();
      hold.Hold();
      ScopedDebugPoints points;
      points.Arm("FileSystem.Read.Begin", hold.GetName());
      std::string bytes(4, '\0');
      BasicMutableBuffer buffer(bytes.data(), bytes.size());
      std::future<size_t> read =
          MakeExternalCall(0, a.Actor(), &FileSystem::Read, FsClient::ContextOf(mine), &buffer, uint64_t{0});
      const ScopedAction released([&] {
        hold.Release();
        if (read.valid()) {
          read.wait_for(test_support::kDeadline);
        }
      });
      ASSERT_TRUE(test_support::PollFor([&] { return hold.Parking() == 1; }));
      locking_.AgeClients(std::chrono::milliseconds(30001));
      hold.Release();
      ASSERT_EQ(read.wait_for(test_support::kDeadline), std::future_status::ready);
      EXPECT_EQ(ThrownBy<LockLostException>([&] { read.get(); }).message, kLockLostText);
    }
    a.Close(mine);
  }
}

// What a handle wrote under its lock and had not sent when the lease lapsed
// was never acknowledged (a flush under a lock returns once it is at the
// hub), and the hub may have handed the lock on: it is dropped, and reaches
// neither this client's next read nor the other client. What the file held
// before the lock, written without one and not yet at the hub, stays: it
// goes to the hub before the first write under the lock.
TEST_F(FileSystemActorLocksTest, WhatAHandleWroteUnderALockLostBeforeItWasSentIsDroppedAndWhatCameBeforeStays) {
  locking_.TrustLocksFor(ClientLockKeeper::kDefaultLeaseTrust);
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.WriteFile("/shared.db", "before");
  const FileHandle mine = a.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  a.Write(mine, 0, "LOST!!");
  EXPECT_EQ(a.Read(mine, 0, 6), "LOST!!");

  locking_.AgeClients(std::chrono::milliseconds(30001));
  EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Flush(mine); }).message, kLockLostText);
  a.Close(mine);
  EXPECT_EQ(a.ReadFile("/shared.db"), "before");
  fs_.Sync(a, b);
  EXPECT_EQ(b.ReadFile("/shared.db"), "before");
  EXPECT_EQ(a.ReadFile("/shared.db"), "before");
}

/// Parks a write (or a read) on its actor once it has passed its looks at
/// the lock, on its way to the file store: the actor takes its other calls
/// meanwhile.
ParkingHold& WriteHold() {
  static const std::shared_ptr<ParkingHold> hold = ParkingHold::Register("FileSystemActorLocksTest.HoldWrite");
  return *hold;
}

// A write under a lock is still on its way to the file store when the lease
// lapses and the handle's next call drops what was written under the lock
// (a process stopped in the write wakes to the drop). The write reaches the
// data cache after the drop: it must go with the rest and fail, or its range
// stays this node's and is written again over the root the lock's next
// holder sends, and its bytes go up over the holder's.
TEST_F(FileSystemActorLocksTest, AWriteUnderWayWhenItsLockIsDroppedGoesWithTheDropAndFails) {
  locking_.TrustLocksFor(ClientLockKeeper::kDefaultLeaseTrust);
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  const std::string before(64, '.');
  a.WriteFile("/shared.db", before);
  fs_.Sync(a, b);
  const FileHandle mine = a.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  a.Write(mine, 0, "held");

  ParkingHold& hold = WriteHold();
  hold.Hold();
  ScopedDebugPoints points;
  points.Arm("FileSystem.Write.Begin", hold.GetName());
  const std::string lost = "LOST";
  std::future<void> write = MakeExternalCall(0, a.Actor(), &FileSystem::Write, FsClient::ContextOf(mine),
                                             MemRange(lost.data(), lost.size()), uint64_t{0});
  const ScopedAction released([&] {
    hold.Release();
    if (write.valid()) {
      write.wait_for(test_support::kDeadline);
    }
  });
  ASSERT_TRUE(test_support::PollFor([&] { return hold.Parking() == 1; }));
  locking_.AgeClients(std::chrono::milliseconds(30001));
  EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Flush(mine); }).message, kLockLostText);
  hold.Release();
  ASSERT_EQ(write.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_EQ(ThrownBy<LockLostException>([&] { write.get(); }).message, kLockLostText)
      << "the write returned though its lock's drop came while it was out";
  a.Close(mine);

  // The hub hands the lock on once its own lease of it ends; the next
  // holder's write is all that matters here.
  const FileHandle theirs = b.Open("/shared.db", kWrite);
  b.Write(theirs, 0, "NEXT");
  b.Close(theirs);
  fs_.Sync(b, a);
  fs_.Sync(a, b);
  const std::string expected = "NEXT" + before.substr(4);
  EXPECT_EQ(b.ReadFile("/shared.db"), expected);
  EXPECT_EQ(a.ReadFile("/shared.db"), expected);
}

// The write-back uploads what a handle wrote under its lock a few seconds
// after the write, and the background synchronisation sends what the upload
// committed, without a close. A process stopped between the two past its
// lease wakes with the next holder's change at the hub: its next pass must
// not send the stale change over it, before or after the drop of what was
// written under the lapsed lock.
TEST_F(FileSystemActorLocksTest, TheBackgroundSyncSendsNothingWrittenUnderALockWhoseLeaseLapsedAfterItsUpload) {
  locking_.TrustLocksFor(ClientLockKeeper::kDefaultLeaseTrust);
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.WriteFile("/shared.db", "before");
  fs_.Sync(a, b);
  const FileHandle mine = a.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  a.Write(mine, 0, "STALE!");
  a.Chain().FlushToStorage();

  locking_.AgeClients(std::chrono::milliseconds(30001));
  // The pass the scheduler would run on waking, before anything else.
  const Thrown refused = ThrownBy<LockLostException>([&] { a.Chain().Synchronize(); });
  EXPECT_TRUE(refused.thrown) << "the pass pushed with the lease lapsed";
  b.Chain().Synchronize();
  b.Chain().AwaitInvalidations();
  EXPECT_EQ(b.ReadFile("/shared.db"), "before");

  EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Flush(mine); }).message, kLockLostText);
  a.Close(mine);
  fs_.Sync(a, b);
  EXPECT_EQ(b.ReadFile("/shared.db"), "before");
  EXPECT_EQ(a.ReadFile("/shared.db"), "before");
}

// A client's lease lapses with its write under the lock not yet sent. While
// its drop of that write waits between the data cache and the file store,
// the other client's change of the block comes in and this client's ranges
// are written again over it, from the block as it came in. What that left
// in the data cache goes with the drop: nothing of it goes up later over
// what the other client wrote next.
TEST_F(FileSystemActorLocksTest, ARewriteDuringTheDropAfterALapsedLeaseLeavesNothingToSend) {
  locking_.TrustLocksFor(ClientLockKeeper::kDefaultLeaseTrust);
  auto [a, b, mine, theirs] = WriteRangesOfOneBlock();

  static const std::shared_ptr<ParkingHold> dropping =
      ParkingHold::Register("FileSystemActorLocksTest.HoldLockedWritesDrop");
  dropping->Hold();
  ScopedDebugPoints points;
  points.Arm("FileSystem.LockedWrites.PagesDropped", dropping->GetName());
  locking_.AgeClients(std::chrono::milliseconds(30001));
  std::future<void> flush = MakeExternalCall(0, a.Actor(), &FileSystem::Flush, mine);
  const ScopedAction released([&] {
    dropping->Release();
    if (flush.valid()) {
      flush.wait_for(test_support::kDeadline);
    }
  });
  ASSERT_TRUE(test_support::PollFor([&] { return dropping->Parking() == 1; }));
  // The pass pulls B's change, then finds the push gate shut.
  EXPECT_TRUE(ThrownBy<LockLostException>([&] { a.Chain().Synchronize(); }).thrown);
  a.Chain().AwaitInvalidations();
  dropping->Release();
  ASSERT_EQ(flush.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_EQ(ThrownBy<LockLostException>([&] { flush.get(); }).message, kLockLostText);
  a.Close(mine);

  // The clients share one clock: B's locks lapsed too, and a handle of its
  // own opened afresh locks again.
  b.Close(theirs);
  const FileHandle again = b.Open("/block.db", kWrite);
  ASSERT_TRUE(Lock(b, again, 2000, 100, LockType::Exclusive));
  b.Write(again, 2000, "bbbb");
  b.Flush(again);
  a.Chain().Synchronize();
  a.Chain().AwaitInvalidations();
  a.Chain().FlushToStorage();
  a.Chain().Synchronize();
  b.Chain().Synchronize();
  b.Chain().AwaitInvalidations();
  EXPECT_EQ(b.Read(again, 2000, 4), "bbbb") << "the first client's rewritten block went up over the other's write";
  EXPECT_EQ(b.Read(again, 1000, 4), "BBBB");
  EXPECT_EQ(b.Read(again, 0, 4), "....") << "what was written under the lapsed lock reached the hub";
  b.Close(again);
}

// A client's lease lapses with a write under its lock not yet sent, and the
// drop of that write cannot commit (the stores refuse it). The locking
// client renews the lease a moment later: the renewal must not open the
// push gate, or the write whose flush failed goes up beside the next
// holder's. Nothing is pushed until a drop has committed; then the client
// pushes again, without the write.
TEST_F(FileSystemActorLocksTest, ADropThatFailsKeepsEveryPushFromTheHubUntilADropCommits) {
  locking_.TrustLocksFor(ClientLockKeeper::kDefaultLeaseTrust);
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.WriteFile("/shared.db", "before");
  a.WriteFile("/other.db", "first");
  fs_.Sync(a, b);
  const FileHandle mine = a.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  a.Write(mine, 0, "LOST!!");

  {
    ScopedDebugPoints points;
    points.Arm("FileSystem.LockedWrites.PagesDropped", "RaiseIoException", 1000000);
    locking_.AgeClients(std::chrono::milliseconds(30001));
    EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Flush(mine); }).message, kLockLostText);
    a.Close(mine);
    CallExternal(0, a.Chain().System().GetActorRef("FileLockingClient"), &FileLocking::RenewLock);
    // A change of its own beside the lost one, made without a lock.
    const FileHandle other = a.Open("/other.db", kWrite);
    a.Write(other, 0, "later");
    a.Close(other);
    EXPECT_TRUE(ThrownBy<LockLostException>([&] { a.Chain().Synchronize(); }).thrown)
        << "the renewal opened the push gate while the drop had not committed";
    b.Chain().Synchronize();
    b.Chain().AwaitInvalidations();
    EXPECT_EQ(b.ReadFile("/shared.db"), "before");
    EXPECT_EQ(b.ReadFile("/other.db"), "first");
  }
  // The stores take the drop now: a program's sync drops, then pushes. The
  // handle's flush told the program of the loss: the sync has nothing more
  // to tell.
  CallExternal(0, a.Actor(), static_cast<void (FileSystem::*)(const std::stop_token&)>(&FileSystem::SyncAll),
               std::stop_token());
  fs_.Sync(a, b);
  EXPECT_EQ(b.ReadFile("/shared.db"), "before");
  EXPECT_EQ(a.ReadFile("/shared.db"), "before");
  EXPECT_EQ(b.ReadFile("/other.db"), "later");
}

// A flush under a lock returns once the change is at the hub. A pass that
// could not push it (here the hub is out of reach, as the session tells the
// metadata store) returns all the same: the flush fails, and what the handle
// wrote under its lock is dropped, for it must not reach the hub later over
// what the lock's next holder wrote.
TEST_F(FileSystemActorLocksTest, AFlushUnderALockWhosePassLeftTheChangeUnsentFailsAndDropsTheChange) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.WriteFile("/shared.db", "before");
  fs_.Sync(a, b);
  const FileHandle mine = a.Open("/shared.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  a.Write(mine, 0, "UNSENT");

  CallExternal(0, a.Chain().MetaStore(), &HeartbeatObserver::OnHeartbeat, false);
  EXPECT_EQ(ThrownBy<LockLostException>([&] { a.Flush(mine); }).message, kLockedChangeUnsentText);
  a.Close(mine);
  CallExternal(0, a.Chain().MetaStore(), &HeartbeatObserver::OnHeartbeat, true);
  fs_.Sync(a, b);
  EXPECT_EQ(b.ReadFile("/shared.db"), "before");
  EXPECT_EQ(a.ReadFile("/shared.db"), "before");
}

// Two clients write ranges of one block under their range locks. The second
// to flush meets the first's change at the hub: the file store merges the
// two layouts, which keep the first's copy of the block, and writes the
// second's range again on top. Its flush returns only once that too is at
// the hub, before the lock can be another's.
TEST_F(FileSystemActorLocksTest, AFlushWhosePushMetTheOthersChangeOfItsBlockReturnsOnceItsRangeIsAtTheHubAgain) {
  auto [a, b, mine, theirs] = WriteRangesOfOneBlock();
  a.Flush(mine);

  // What the hub holds, without another push of A's.
  b.Chain().Synchronize();
  b.Chain().AwaitInvalidations();
  EXPECT_EQ(b.Read(theirs, 0, 4), "AAAA") << "the range written again over the merge was not at the hub";
  EXPECT_EQ(b.Read(theirs, 1000, 4), "BBBB");
  b.Close(theirs);
  a.Close(mine);
}

/// Parks calls at an armed point, one hold per stage.
ParkingHold& StageHold(const std::string& stage) {
  static const std::shared_ptr<ParkingHold> commit = ParkingHold::Register("FileSystemActorLocksTest.HoldCommit");
  static const std::shared_ptr<ParkingHold> updates = ParkingHold::Register("FileSystemActorLocksTest.HoldUpdates");
  static const std::shared_ptr<ParkingHold> upload = ParkingHold::Register("FileSystemActorLocksTest.HoldUpload");
  static const std::shared_ptr<ParkingHold> metadata =
      ParkingHold::Register("FileSystemActorLocksTest.HoldMetadata");
  if (stage == "commit") {
    return *commit;
  }
  if (stage == "metadata") {
    return *metadata;
  }
  return stage == "upload" ? *upload : *updates;
}

/// A stage held at a point: its hold holds from the pass after the first
/// `free` ones, and the point is armed for `times` passes.
struct Held {
  const char* stage;
  const char* point;
  uint64_t free = 0;
  int32_t times = 1;
};

/// A flush of the handle under way, the stages held at their points; the
/// holds go and the flush is waited for however the test ends.
class HeldFlush {
 public:
  HeldFlush(FsClient& client, const FileHandle& handle, const std::vector<Held>& stages) {
    for (const Held& held : stages) {
      ParkingHold& hold = StageHold(held.stage);
      hold.HoldAfter(held.free);
      points_.Arm(held.point, hold.GetName(), held.times);
      holds_.push_back(&hold);
    }
    flush_ = MakeExternalCall(0, client.Actor(), &FileSystem::Flush, handle);
  }
  ~HeldFlush() {
    for (ParkingHold* hold : holds_) {
      hold->Release();
    }
    if (flush_.valid()) {
      flush_.wait_for(test_support::kDeadline);
    }
  }
  HeldFlush(const HeldFlush&) = delete;
  HeldFlush& operator=(const HeldFlush&) = delete;

  std::future<void>& Flush() { return flush_; }

 private:
  ScopedDebugPoints points_;
  std::vector<ParkingHold*> holds_;
  std::future<void> flush_;
};

/// The client's flush, its upload's commit held until the client has taken
/// the other's change of the block, and the file store's notice of that
/// change held until `ended` has had the flush, once it has ended.
void FlushMeetingTheOthersChange(FsClient& client, const FileHandle& handle,
                                 const std::function<void(std::future<void>&)>& ended) {
  ParkingHold& commit = StageHold("commit");
  ParkingHold& updates = StageHold("updates");
  HeldFlush held(client, handle, {{"commit", "LogStore.Commit.Rebase"}, {"updates", "FileStore.RemoteUpdates"}});
  ASSERT_TRUE(test_support::PollFor([&] { return commit.Parking() == 1; }));
  client.Chain().Synchronize();
  ASSERT_TRUE(test_support::PollFor([&] { return updates.Parking() == 1; }));
  commit.Release();
  ASSERT_EQ(held.Flush().wait_for(test_support::kDeadline), std::future_status::ready);
  ended(held.Flush());
  updates.Release();
}

// Two clients write ranges of one block under their range locks. The
// second's upload of the block is on its way when the first's change of it
// comes in, and the file store hears of that only after the upload has
// committed: the commit, made over the root that came in, must keep the
// other's copy of the block and have this client's range written again on
// top, not put this client's older copy over the other's change.
TEST_F(FileSystemActorLocksTest, AnUploadOfABlockMetByTheOthersChangeOfItKeepsBothClientsRanges) {
  auto [a, b, mine, theirs] = WriteRangesOfOneBlock();

  FlushMeetingTheOthersChange(a, mine, [](std::future<void>& flush) { flush.get(); });
  a.Chain().AwaitInvalidations();

  b.Chain().Synchronize();
  b.Chain().AwaitInvalidations();
  EXPECT_EQ(b.Read(theirs, 1000, 4), "BBBB") << "the upload put the first client's older copy over the other's";
  EXPECT_EQ(b.Read(theirs, 0, 4), "AAAA") << "the range written again over the other's block was not at the hub";
  EXPECT_EQ(a.Read(mine, 0, 4), "AAAA");
  EXPECT_EQ(a.Read(mine, 1000, 4), "BBBB");
  b.Close(theirs);
  a.Close(mine);
}

// As above, but the writing again of the client's range over the other's
// block fails (here its disk refuses it): the range is not at the hub, so
// the flush under the lock fails saying so and leaves the other's bytes.
TEST_F(FileSystemActorLocksTest, ARangeThatCouldNotBeWrittenAgainOverTheOthersBlockFailsTheFlush) {
  const RangeWriters writers = WriteRangesOfOneBlock();
  ScopedDebugPoints points;
  points.Arm("FileStore.LayAgain.PagesDropped", "RaiseIoException");
  FlushMeetingTheOthersChange(writers.a, writers.mine, [](std::future<void>& flush) {
    EXPECT_EQ(ThrownBy<LockLostException>([&] { flush.get(); }).message, kLockedChangeUnsentText)
        << "the flush returned though the range was not at the hub";
  });
  CloseAndExpectTheOthersRange(writers);
}

// The client's push meets the other's change of the block at the hub, and
// the writing again of its range over the merge fails: the flush under the
// lock fails saying so.
TEST_F(FileSystemActorLocksTest, ARangeThatCouldNotBeWrittenAgainOverAMergeFailsTheFlush) {
  const RangeWriters writers = WriteRangesOfOneBlock();
  {
    ScopedDebugPoints points;
    points.Arm("FileStore.LayAgain.PagesDropped", "RaiseIoException");
    EXPECT_EQ(ThrownBy<LockLostException>([&] { writers.a.Flush(writers.mine); }).message, kLockedChangeUnsentText)
        << "the flush returned though the range was not at the hub";
  }
  CloseAndExpectTheOthersRange(writers);
}

// A client writes ranges in two blocks of a file. The write-back of the
// first commits and reaches the hub while the second's upload is still out;
// the other client's change of the second block comes in before that upload
// commits. The first commit carried only the first block: the range of the
// second is not at the hub yet, and is written again over the other's copy
// of its block.
TEST_F(FileSystemActorLocksTest, ARangeOfABlockStillOnItsWayWhenAnotherBlockOfTheFileReachedTheHubIsKept) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  const uint64_t second = fs_test::kBlockSize + 1000;
  a.WriteFile("/blocks.db", std::string(2 * fs_test::kBlockSize, '.'));
  fs_.Sync(a, b);
  const FileHandle mine = a.Open("/blocks.db", kWrite);
  const FileHandle theirs = b.Open("/blocks.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  ASSERT_TRUE(Lock(a, mine, second, 100, LockType::Exclusive));
  ASSERT_TRUE(Lock(b, theirs, 1000, 100, LockType::Exclusive));
  ASSERT_TRUE(Lock(b, theirs, second + 1000, 100, LockType::Exclusive));
  a.Write(mine, 0, "AAAA");
  a.Write(mine, second, "aaaa");
  b.Write(theirs, 1000, "BBBB");
  b.Write(theirs, second + 1000, "bbbb");

  // The first of A's two uploads goes and commits, and the file store has
  // its metadata; the second is held.
  ParkingHold& upload = StageHold("upload");
  ParkingHold& metadata = StageHold("metadata");
  HeldFlush held(a, mine,
                 {{"upload", "LogStore.DataPut.Upload", 1, 2}, {"metadata", "FileStore.GlobalMetadata.Updated"}});
  std::future<void>& flush = held.Flush();
  ASSERT_TRUE(test_support::PollFor([&] { return upload.Parking() == 1 && metadata.Parking() == 1; }));
  a.Chain().Synchronize();
  metadata.Release();
  b.Flush(theirs);
  a.Chain().Synchronize();
  a.Chain().AwaitInvalidations();
  upload.Release();
  ASSERT_EQ(flush.wait_for(test_support::kDeadline), std::future_status::ready);
  flush.get();

  ExpectBothRead({a, b, mine, theirs}, {{0, "AAAA"},
                                        {1000, "BBBB"},
                                        {second, "aaaa", "the range of the block still on its way was lost"},
                                        {second + 1000, "bbbb"}});
  b.Close(theirs);
  a.Close(mine);
}

// A client writes its range of a block again while the block's upload is
// under way; the upload commits and reaches the hub, and the other client's
// change of the block comes in before the second write's upload. That write
// is not at the hub: it is written again over the other's block, not lost.
TEST_F(FileSystemActorLocksTest, AWriteOfABlockWhileItsUploadIsUnderWayIsKeptWhenTheOthersChangeOfItComesIn) {
  auto [a, b, mine, theirs] = LockRangesOfOneBlock();
  a.Write(mine, 0, "AAAA");

  // The upload is held once it has read the block, and the file store once
  // the upload's commit has reached it.
  ParkingHold& upload = StageHold("upload");
  ParkingHold& metadata = StageHold("metadata");
  HeldFlush held(a, mine, {{"upload", "LogStore.DataPut.Upload"}, {"metadata", "FileStore.GlobalMetadata.Updated"}});
  std::future<void>& flush = held.Flush();
  ASSERT_TRUE(test_support::PollFor([&] { return upload.Parking() == 1; }));
  a.Write(mine, 50, "aaaa");
  upload.Release();
  ASSERT_TRUE(test_support::PollFor([&] { return metadata.Parking() == 1; }));
  a.Chain().Synchronize();
  b.Write(theirs, 1000, "BBBB");
  b.Flush(theirs);
  a.Chain().Synchronize();
  a.Chain().AwaitInvalidations();
  metadata.Release();
  ASSERT_EQ(flush.wait_for(test_support::kDeadline), std::future_status::ready);
  flush.get();

  ExpectBothRead(
      {a, b, mine, theirs},
      {{0, "AAAA"}, {50, "aaaa", "the write made while the block's upload was out was lost"}, {1000, "BBBB"}});
  b.Close(theirs);
  a.Close(mine);
}

// A client takes the other's newer version of a file, opens it and rewrites
// whole blocks of it while its file store has yet to hear that the version
// came in (the metadata store tells its observers after its commit, while
// the open already reads the new version). The rewrite, made on that
// version, must stay on both clients, not give way to a change it never
// met.
TEST_F(FileSystemActorLocksTest, ARewriteOfTheOthersVersionTakenBeforeTheFileStoreHeardOfItIsKept) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  const uint64_t size = 2 * fs_test::kBlockSize;
  a.WriteFile("/file", std::string(fs_test::kBlockSize, '.'));
  fs_.Sync(a, b);
  const FileHandle longer = a.Open("/file", kWrite);
  a.Write(longer, 0, std::string(size, 'A'));
  a.Close(longer);
  a.Chain().Synchronize();

  // Every notice of the sync is held (the file's root may come in any of
  // them) until the rewrite has reached the file store: until it waits for
  // the notices, or, where it does not, until it has returned.
  ParkingHold& updates = StageHold("updates");
  static const std::shared_ptr<ParkingHoldRelease> release =
      ParkingHoldRelease::Register("FileSystemActorLocksTest.ReleaseUpdates", updates);
  updates.Hold();
  const ScopedAction released([&] { updates.Release(); });
  ScopedDebugPoints points;
  points.Arm("FileStore.RemoteUpdates", updates.GetName(), 1000);
  b.Chain().Synchronize();
  ASSERT_TRUE(test_support::PollFor([&] { return updates.Parking() == 1; }));
  const FileHandle rewrite = b.Open("/file", kWrite);
  points.Arm("FileStore.RemoteUpdates.Awaited", release->GetName(), 1);
  b.Write(rewrite, 0, std::string(size, 'B'));
  updates.Release();
  b.Chain().AwaitInvalidations();
  b.Close(rewrite);

  fs_.Sync(b, a);
  a.Chain().AwaitInvalidations();
  EXPECT_EQ(b.ReadFile("/file"), std::string(size, 'B')) << "the rewrite gave way to the version it was made on";
  EXPECT_EQ(a.ReadFile("/file"), std::string(size, 'B'));
}

// A client writes the start of a file while the other makes it longer under
// a lock of a range blocks further on; the other's change comes in before the
// first client's write is written back, and that write-back is merged over
// it. The first client, under its lock of the range next to the other's,
// reads the other's bytes, not the end of the file as its own write left it.
TEST_F(FileSystemActorLocksTest, AClientReadsTheFileTheOtherMadeLongerBeyondWhereItsOwnWriteLeftIt) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  const uint64_t far = 3 * fs_test::kBlockSize;
  a.WriteFile("/far.db", "");
  fs_.Sync(a, b);
  const FileHandle mine = a.Open("/far.db", kWrite);
  const FileHandle theirs = b.Open("/far.db", kWrite);
  ASSERT_TRUE(Lock(a, mine, 0, 100, LockType::Exclusive));
  ASSERT_TRUE(Lock(b, theirs, far, 100, LockType::Exclusive));
  a.Write(mine, 0, "AAAA");
  b.Write(theirs, far, "BBBB");
  b.Flush(theirs);
  a.Chain().Synchronize();
  a.Chain().AwaitInvalidations();
  a.Flush(mine);

  ASSERT_TRUE(Lock(a, mine, far + 100, 100, LockType::Exclusive));
  EXPECT_EQ(a.Read(mine, far, 4), "BBBB") << "the file ended where this client's own write left it";
  EXPECT_EQ(a.Read(mine, 0, 4), "AAAA");
  b.Chain().Synchronize();
  b.Chain().AwaitInvalidations();
  EXPECT_EQ(b.Read(theirs, 0, 4), "AAAA");
  b.Close(theirs);
  a.Close(mine);
}

// A lock's grant has the data cache drop the file's pages of blocks another
// client may have rewritten; a holder that kept them would read them under
// the lock and write them back over the other client's data. When the cache
// fails to drop them, the lock fails with the cache's error and leaves the
// file to the other client, a range as well as a whole file; the first
// client's next lock of the range meets the other's at the hub.
TEST_F(FileSystemActorLocksTest, ALockWhoseCacheInvalidationFailsFailsAndLeavesTheFileToTheOtherClient) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.WriteFile("/ranges.db", std::string(4096, 'x'));
  a.WriteFile("/opened.db", std::string(4096, 'y'));
  fs_.Sync(a, b);
  FileSystem::LockingOptions exclusive;
  exclusive.lockType = static_cast<uint8_t>(LockType::Exclusive);
  exclusive.force = true;
  const FileHandle mine = a.Open("/ranges.db", kWrite);
  const FileHandle theirs = b.Open("/ranges.db", kWrite);

  struct Case {
    const char* what;
    std::function<void()> aLocks;
    std::function<void()> bLocksAndLetsGo;
  };
  const std::vector<Case> cases = {
      {"a byte range", [&] { Lock(a, mine, 0, 100, LockType::Exclusive); },
       [&] {
         ASSERT_TRUE(Lock(b, theirs, 0, 100, LockType::Exclusive));
         EXPECT_FALSE(Lock(a, mine, 0, 100, LockType::Exclusive)) << "A's table still held the range";
         Unlock(b, theirs, 0, 100);
       }},
      {"a whole file opened exclusively", [&] { a.Open("/opened.db", kWrite, false, exclusive); },
       [&] { b.Close(b.Open("/opened.db", kWrite, false, exclusive)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Thrown failed;
    {
      // Every removal of pages fails while A locks, as a failing cache store
      // fails them; the queued removals are done once it is well again.
      ScopedDebugPoints points;
      points.Arm("Cache.InvalidationRequest.Invalidate", "RaiseIoException", 0);
      failed = ThrownBy<IoException>(c.aLocks);
    }
    if (!failed.thrown) {
      // A holds the file: B's lock would wait at the hub.
      continue;
    }
    EXPECT_EQ(failed.message, "I/O error.");
    c.bLocksAndLetsGo();
  }
  b.Close(theirs);
  a.Close(mine);
}

TEST_F(FileSystemActorLocksTest, AnUnlockOfARangeNeverLockedFailsWithTheLockingClientsError) {
  FsClient& a = Client(1);
  const FileHandle handle = a.WriteFile("/f", "z");
  const FileHandle open = a.Open("/f", kWrite);
  static_cast<void>(handle);
  EXPECT_EQ(ThrownBy<NotLockedException>([&] { Unlock(a, open, 0, 10); }).message, "The range is not locked.");
  a.Close(open);
}

TEST_F(FileSystemActorLocksTest, NoFileIsLockedWithItsSiblingsWhereTheLockingExtensionsDoNotApply) {
  FsClientOptions options;
  options.node = 1;
  // The lists are a Windows behaviour: set here, they stay empty.
  options.settings = {Config::Setting("FileSystem.LockingExtensions", "docx,txt"),
                      Config::Setting("FileSystem.HighContentionLockingExtensions", "txt")};
  options.fileLocking = locking_.Factory();
  FsClient& client = fs_.AddClient(options);
  client.CreateDir("/d");
  const FileHandle file = client.WriteFile("/d/a.docx", "a");
  client.WriteFile("/d/b.docx", "b");
  client.WriteFile("/d/c.txt", "c");
  const FileHandle dir = client.Open("/d", DesiredAccess::kRead);
  client.Close(dir);
  // Entries are known by the links they are reached through.
  for (const FileId& id : {FileId(file.linkId), FileId(dir.linkId)}) {
    EXPECT_TRUE(CallExternal(0, client.Actor(), &FileSystemInternal::ListLockableSiblings, id).empty());
  }
}

// A directory made under a lock holds its own lock from its make on: the
// lock of the first directory a chain is made in is asked of the hub with
// ids drawn ahead, which the next directories made take, so that each make
// in the directory made just before finds its lock held. What the client
// holds is those locks, and no more than the ids drawn ahead beside them:
// nothing that grows with the makes.
TEST_F(FileSystemActorLocksTest, AChainOfMadeDirectoriesHoldsTheLockOfEachFromItsMakeOnAndNoMore) {
  FsClient& client = Client(1);
  constexpr int kLevels = 4;
  Path path;
  std::vector<FileId> made;
  for (int level = 0; level < kLevels; ++level) {
    path /= "d";
    const FileHandle handle = client.CreateDir(Path("/") / path);
    made.push_back(handle.fileId);
    client.Close(handle);
  }
  const auto held = CallExternal(0, client.Chain().System().GetActorRef("FileLockingClient"),
                                 &FileLockingInternal::HeldClientLocks);
  std::set<FileId> locked;
  for (const auto& [lock, level] : held) {
    locked.insert(lock.fileId);
  }
  for (const FileId& directory : made) {
    EXPECT_TRUE(locked.contains(directory)) << directory << " was made without its own lock";
  }
  // The root's, and the ids drawn ahead with it, the made ones among them.
  EXPECT_LE(held.size(), 1 + 32U);
}

// A directory the client made under a lock and has sent nothing since is
// known to no other client: the first make in it asks the hub for its lock
// alone, not for its records nor its listing. Once a push has gone out, any
// other client may have made names in it, and its lock brings them as
// before (FileSystemActorNewNamesTest meets them).
TEST_F(FileSystemActorLocksTest, TheFirstLockOfADirectoryNoPushHasCarriedAsksTheHubForNothingOfItsMetadata) {
  FsClient& client = Client(1);
  const ActorRef metaStore = client.Chain().MetaStore();
  // The background synchronisation would push at its own time.
  CallExternal(0, metaStore, &SynchronizerControl::SuspendSync);
  client.Close(client.CreateDir("/w"));
  struct Case {
    const char* name;
    bool pushed;
    uint64_t hubRequests;
  };
  const std::vector<Case> cases = {
      {"sent nothing since its make", false, 0},
      // The fetch of the directory's records and the read of its listing.
      {"pushed since", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path directory = MadeWithoutItsLock(client, "/w");
    if (c.pushed) {
      CallExternal(0, metaStore, &SynchronizerControl::ResumeSync);
      client.Chain().Synchronize();
      CallExternal(0, metaStore, &SynchronizerControl::SuspendSync);
    }
    const uint64_t before = fs_.Peers().HubRequestCount();
    const FileHandle inside = client.CreateDir(directory / "inside");
    EXPECT_EQ(fs_.Peers().HubRequestCount() - before, c.hubRequests);
    client.Close(inside);
    EXPECT_TRUE(
        HoldsLock(client, client.Call(&FileSystem::GetEntry, directory, FileSystem::GetFlags::Type{0}).fileId));
    EXPECT_EQ(client.Call(&FileSystem::ReadDir, directory).size(), 1u);
  }
  CallExternal(0, metaStore, &SynchronizerControl::ResumeSync);
}

// ---- The lock audit ---------------------------------------------------------------------------------

TEST(FileSystemActorLockAuditTest, AnActorWithoutAFileLockingActorAuditsNoLocks) {
  constexpr uint64_t kBlock = fs_test::kBlockSize;
  chain_test::SetUpChainProcess(kBlock);
  TempDir dir;
  chain_test::ChainPeers peers;
  ASSERT_TRUE(peers.Ready()) << "The S3 server did not start: run ./dev deps";
  chain_test::ChainOptions options;
  options.directory = dir.Path() / "client";
  options.cacheSizeMiB = 64;
  chain_test::FileStoreChain chain(peers, options);
  FileSystemContext context;
  context.metaStore = chain.MetaStore();
  context.synchronizer = chain.MetaStore();
  context.fileStore = chain.FileStore();
  context.configManager = chain.ConfigManager();
  context.dataCache = chain.DataCache();
  context.objectStore = chain.Router();
  FileSystemParams params;
  params.name = "kelsum.workspace";
  params.blockSize = static_cast<uint32_t>(kBlock);
  params.fileSizeLimit = kBlock << 31;
  params.nodeNumber = 1;
  const ActorRef actor = chain.System().CreateActorOf(chain.System().GetDispatcher(), "FileSystem", [=] {
    return new FileSystemActor(context, params, ShareAccessList{}, Config::SettingList{});
  });
  for (const ListLocksPolicy policy : {ListLocksPolicy{0}, ListLocksPolicy{1}, ListLocksPolicy{3}}) {
    const FileLockingAuditResult result = CallExternal(0, actor, &FileLockingAuditBase::AuditFileLocks, policy);
    EXPECT_TRUE(result.fileLocks.empty());
    EXPECT_TRUE(result.parentLocks.empty());
  }
  chain.System().StopActor(actor, std::chrono::seconds(60));
}

// The audit over byte-range locks two clients hold, their locking clients
// at the kelsum's own hub, whose locking service sees the kelsum's entries.
class FileSystemActorLockAuditAtTheHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    locking_.UseHubOf(fs_.Peers());
  }

  FsClient& Client(NodeId node, bool telemetry = true) {
    FsClientOptions options;
    options.node = node;
    options.fileLocking = locking_.Factory();
    options.telemetry = telemetry;
    return fs_.AddClient(options);
  }

  static bool Lock(FsClient& client, const FileHandle& handle, uint64_t offset, uint64_t length, LockType type) {
    return CallExternal(0, client.Actor(), &FileSystem::LockByteRange,
                        LockFileParams{handle, offset, length, WaitType::NonBlocking, type});
  }

  /// The release pass of the client's locking client once its locks have
  /// lingered past their decay time, as it runs on its own when another
  /// node asks for them.
  void LetGo(FsClient& client) {
    locking_.AgeClients(FileLockingClient::kDecayTime + std::chrono::seconds(1));
    CallExternal(0, client.Chain().System().GetActorRef("FileLockingClient"),
                 &FileLockingInternal::ReleaseDecayedClientLocks);
  }

  static FileLockingAuditResult Audit(FsClient& client, ListLocksPolicy policy) {
    return CallExternal(0, client.Actor(), &FileLockingAuditBase::AuditFileLocks, policy);
  }

  HubLocking locking_;
  FileSystemActorChain fs_{locking_.AdjustHub()};
};

TEST_F(FileSystemActorLockAuditAtTheHubTest, EveryClientSeesWhoHoldsWhichFileAndWhere) {
  FsClient& a = Client(1);
  FsClient& b = Client(2);
  a.Close(a.CreateDir("/docs"));
  a.WriteFile("/docs/shared.db", std::string(4096, 'x'));
  a.WriteFile("/top.txt", std::string(100, 't'));
  // The directories' locks its creates took.
  LetGo(a);
  fs_.Sync(a, b);
  const FileHandle db = a.Open("/docs/shared.db", kWrite);
  const FileHandle top = b.Open("/top.txt", kWrite);
  ASSERT_TRUE(Lock(a, db, 100, 100, LockType::ProtectedWrite));
  ASSERT_TRUE(Lock(b, top, 0, 10, LockType::Exclusive));

  struct Expected {
    FileId id;
    std::string path;
    NodeId node;
  };
  // By path, as the path manager gives it below the root.
  const std::vector<Expected> expected = {{db.fileId, "docs/shared.db", 1}, {top.fileId, "top.txt", 2}};
  for (FsClient* client : {&a, &b}) {
    SCOPED_TRACE(client->Node());
    const FileLockingAuditResult resolved = Audit(*client, FileLockingAudit::kResolvePaths);
    ASSERT_EQ(resolved.fileLocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const FileLockAuditEntry& entry = resolved.fileLocks[i];
      EXPECT_EQ(entry.id, expected[i].id) << i;
      EXPECT_EQ(entry.holder.nodeId, expected[i].node) << i;
      EXPECT_NE(entry.lockType, LockType::Nil) << i;
      ASSERT_TRUE(entry.path.has_value()) << i;
      EXPECT_EQ(entry.path->string(), expected[i].path);
      EXPECT_EQ(entry.type, std::optional<FsEntry::Type>(FsEntry::Type::File)) << i;
    }
    // Unresolved, the same locks without path or kind.
    const FileLockingAuditResult plain = Audit(*client, ListLocksPolicy{0});
    ASSERT_EQ(plain.fileLocks.size(), expected.size());
    for (const FileLockAuditEntry& entry : plain.fileLocks) {
      EXPECT_FALSE(entry.path.has_value());
      EXPECT_FALSE(entry.type.has_value());
    }
  }

  a.Close(db);
  b.Close(top);
}

// Without a telemetry client there are no holders' names to give: the
// audit lists nothing rather than failing on the missing actor.
TEST_F(FileSystemActorLockAuditAtTheHubTest, AnActorWithoutATelemetryClientAuditsNoLocks) {
  FsClient& a = Client(1, false);
  a.WriteFile("/top.txt", std::string(100, 't'));
  const FileHandle top = a.Open("/top.txt", kWrite);
  ASSERT_TRUE(Lock(a, top, 0, 10, LockType::Exclusive));
  for (const ListLocksPolicy policy : {ListLocksPolicy{0}, FileLockingAudit::kResolvePaths}) {
    const FileLockingAuditResult result = Audit(a, policy);
    EXPECT_TRUE(result.fileLocks.empty());
    EXPECT_TRUE(result.parentLocks.empty());
  }
  a.Close(top);
}

// Two clients that make one name in one directory, their locking clients
// at the kelsum's own hub: every make takes the directory's lock, whose grant
// brings the directory's entries current, and a client lets the lock go (its
// release pass, once the lock has lingered) only with its own entries at the
// hub. The second make meets the first's entry as on one client.
class FileSystemActorNewNamesTest : public FileSystemActorLockAuditAtTheHubTest {
 protected:
  /// The original text of what `make` threw; empty when it threw nothing.
  template <typename Make>
  static std::string Refusal(Make&& make) {
    try {
      make();
    } catch (const std::exception& e) {
      return GetOriginalExceptionMessage(e);
    }
    return std::string();
  }
};

TEST_F(FileSystemActorNewNamesTest, ASecondClientMakingTheNameAnotherMadeInTheDirectoryMeetsIt) {
  FsClient& a = Client(1, false);
  FsClient& b = Client(2, false);
  a.Close(a.CreateDir("/d"));
  a.WriteFile("/d/source-a", "a");
  a.WriteFile("/d/source-b", "b");
  LetGo(a);
  fs_.Sync(a, b);
  // The second client holds the directory's listing, as a program that
  // looked at it does.
  ASSERT_EQ(b.Call(&FileSystem::ReadDir, Path("/d")).size(), 2u);

  constexpr char kFile[] = "There is a file already present.";
  constexpr char kDir[] = "There is a directory already present.";
  struct Case {
    const char* name;
    std::function<void(FsClient&, const Path&)> make;
    const char* refusal;
  };
  const FileSystem::LockingOptions forced{0, "", true};
  const std::vector<Case> cases = {
      {"create", [](FsClient& c, const Path& p) { c.Close(c.Create(p)); }, kFile},
      // The force flag took the directory's lock before; the grant did not
      // bring its entries current.
      {"forced create", [&](FsClient& c, const Path& p) { c.Close(c.Create(p, forced)); }, kFile},
      {"directory", [](FsClient& c, const Path& p) { c.Close(c.CreateDir(p)); }, kDir},
      {"link", [](FsClient& c, const Path& p) { c.Close(c.CreateLink(p, "/d/source-a")); }, kFile},
      {"move",
       [](FsClient& c, const Path& p) {
         c.Call(&FileSystem::Move, Path(c.Node() == 1 ? "/d/source-a" : "/d/source-b"), p, false);
       },
       kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path path = Path("/d") / (std::string("new ") + c.name);
    c.make(a, path);
    LetGo(a);
    EXPECT_EQ(Refusal([&] { c.make(b, path); }), c.refusal);
    LetGo(b);
  }
}

// A directory a client made is the other's to make names in once a push
// carried it, while the maker still counts its make unsettled: the maker's
// first lock of it brings the other's names.
TEST_F(FileSystemActorNewNamesTest, AClientMeetsTheNameAnotherMadeInADirectoryItMadeAndPushedBeforeItLockedIt) {
  FsClient& a = Client(1, false);
  FsClient& b = Client(2, false);
  a.Close(a.CreateDir("/w"));
  const Path directory = MadeWithoutItsLock(a, "/w");
  fs_.Sync(a, b);
  b.Close(b.CreateDir(directory / "theirs"));
  LetGo(b);
  EXPECT_EQ(Refusal([&] { a.Close(a.CreateDir(directory / "theirs")); }), "There is a directory already present.");
  EXPECT_EQ(a.Call(&FileSystem::ReadDir, directory).size(), 1u);
}

TEST(FileSystemActorLockAuditTest, AuditedLocksWithoutAResolvedPathComeFirstThenByPath) {
  const auto entry = [](uint64_t counter, std::optional<boost::filesystem::path> path) {
    FileLockAuditEntry audited;
    audited.id = FileId(counter, 5);
    audited.path = std::move(path);
    return audited;
  };
  std::vector<FileLockAuditEntry> entries = {
      entry(1, boost::filesystem::path("/b/c")), entry(2, std::nullopt), entry(3, boost::filesystem::path("/a/z")),
      entry(4, boost::filesystem::path("/b")),   entry(5, std::nullopt), entry(6, boost::filesystem::path("/a-b")),
      entry(7, boost::filesystem::path("/a"))};
  Internal::SortByResolvedPath(&entries);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_FALSE(entries[0].path.has_value());
  EXPECT_FALSE(entries[1].path.has_value());
  std::vector<std::string> paths;
  for (size_t i = 2; i < entries.size(); ++i) {
    paths.push_back(entries[i].path->string());
  }
  // Element by element: "/a" and its children before "/a-b".
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/z", "/a-b", "/b", "/b/c"}));
}

}  // namespace

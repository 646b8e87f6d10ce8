// The file-lock audit run as the file-system actor runs it, inside a
// resumable actor: the listing comes from a file-locking actor through the
// adapter, names from a telemetry actor that records the keys it is asked
// for, paths and kinds from a path manager the test fills. (The telemetry
// client's own reading of the hub is tested with it; here the keys asked
// and the records answered are what matter.)
#include "FileSystem/Locking/FileLockingAudit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "FileSystem/Locking/FileLockingPaths.h"
#include "LogCapture.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using KeyRangeLocking::LockType;

// Runs the file-lock audit inside a host actor against two scripted actors, one for the lock
// listing and one for the telemetry records, and a path map the test fills. A test sets the fakes'
// fields and calls Audit, which sends the call to the host actor. The host builds an audit on its
// adapter, which leads to the listing actor, and hands it the telemetry reference and the path
// map. Afterwards the test compares the result with what the fakes recorded. The fakes' fields are
// set or read only while no audit is running.
FileLockEntry Lock(const FileId& file, LockType type, NodeId node) {
  FileLockEntry entry;
  entry.fileId = file;
  entry.lockType = type;
  entry.owner.nodeId = node;
  return entry;
}

/// Answers ListLocks with what the test set; nothing else is used.
class Listing final : public CallableActor<FileLocking> {
 public:
  bool LockFile(const FileHandle&, LockType, const PrelockListGen::Func&, Hint, const std::stop_token&) override {
    return false;
  }
  bool LockFileExclPerNode(const FileHandle&) override { return false; }
  void ClearLocks(const FileHandle&) override {}
  bool LockByteRange(const LockFileParams&) override { return false; }
  void UnlockByteRange(const UnlockFileParams&) override {}
  void RenewLock() override {}
  bool AcquireClientLockExclusive(const FileId&, const PrelockListGen::Func&, const std::stop_token&) override {
    return false;
  }
  void ReleaseClientLockExclusive(const FileId&) override {}
  std::shared_ptr<const FileLockLease> GetLease() override { return nullptr; }
  FileLocksInfo ListLocks(ListLocksPolicy policy) override {
    // The call runs on a dispatcher thread, not the test's. The tests themselves touch these
    // fields without the mutex, which holds only because they do so before Audit starts or after
    // it has returned.
    std::lock_guard<std::mutex> guard(mutex);
    // Noted before the failure check, so a listing that throws is recorded too.
    policies.push_back(policy);
    if (fail) {
      ORVIK_THROW(InvalidStateException("listing failed"));
    }
    return info;
  }

  std::mutex mutex;
  FileLocksInfo info;
  std::vector<ListLocksPolicy> policies;
  bool fail = false;
};

class Telemetry final : public CallableActor<V6::TelemetryClientBase> {
 public:
  void SendRecords(const V6::TelemetryRecords&) override {}
  std::vector<V6::TelemetryRecord> GetRecords(std::vector<V6::TelemetryKey> keys) override {
    std::lock_guard<std::mutex> guard(mutex);
    // Each key is flattened to its name and node, such as "OrvikUser 3", so a test can compare
    // content and order as plain strings. There is one inner vector per call, which lets a test
    // tell one query for six keys from six queries.
    std::vector<std::string> asked;
    for (const V6::TelemetryKey& key : keys) {
      asked.push_back(key.name + " " + std::to_string(key.node));
    }
    queries.push_back(asked);
    if (fail) {
      ORVIK_THROW(InvalidStateException("telemetry failed"));
    }
    // The answer ignores the keys: whatever the test stored comes back, including records nobody
    // asked for. Picking the right ones is therefore left to the audit, and that is what the tests
    // observe.
    return records;
  }

  std::mutex mutex;
  std::vector<V6::TelemetryRecord> records;
  std::vector<std::vector<std::string>> queries;
  bool fail = false;
};

/// Entries by id; an id it does not know throws.
class Paths final : public FileLockingPaths {
 public:
  boost::filesystem::path GetEntryFullPath(const FileId& id) override { return Find(id).first; }
  FsEntry::Type GetEntryType(const FileId& id) override { return Find(id).second; }

  std::map<FileId, std::pair<boost::filesystem::path, FsEntry::Type>> entries;

 private:
  // Both lookups go through here, so an id has either a path and a kind or neither. The pair is
  // returned by value.
  std::pair<boost::filesystem::path, FsEntry::Type> Find(const FileId& id) {
    const auto found = entries.find(id);
    if (found == entries.end()) {
      ORVIK_THROW(InvalidArgumentException("No such entry"));
    }
    return found->second;
  }
};

/// Runs the audit on its actor, as the file-system actor does.
class AuditHost final : public CallableActor<FileLockingAuditBase> {
 public:
  // The path manager is borrowed, not owned, and must outlive the actor. The adapter is built once
  // here and serves each audit the host runs.
  AuditHost(ActorRef locking, ActorRef telemetry, Paths* paths)
      : adapter_(std::move(locking), KelsumVersion::V4), telemetry_(std::move(telemetry)), paths_(paths) {}
  FileLockingAuditResult AuditFileLocks(ListLocksPolicy policy) override {
    // A new audit for each call, so nothing is carried from one call to the next except what the
    // adapter itself keeps.
    FileLockingAudit audit(&adapter_, telemetry_, paths_);
    return audit.AuditFileLocks(policy);
  }
  // Lets a test use the same adapter from outside the actor.
  FileLockingAdapter& Adapter() { return adapter_; }

 private:
  FileLockingAdapter adapter_;
  ActorRef telemetry_;
  Paths* paths_;
};

// The value becomes the tuple's only element. A record without a value has to be built by hand
// with an empty tuple, as the failure test does.
V6::TelemetryRecord Record(const std::string& name, NodeId node, const std::string& value) {
  Tuple tuple;
  tuple.Append(TupleElement(value));
  return V6::TelemetryRecord{name, tuple, node};
}

// The ids differ only in their counter. Their second number, 5, belongs to the file id and has no
// bearing on who holds a lock; that is the node given to Lock. kGone is never entered in the path
// map, so looking it up throws.
const FileId kA(50, 5), kB(51, 5), kC(52, 5), kDir(53, 5), kGone(54, 5);

class FileLockingAuditTest : public ::testing::Test {
 protected:
  // The order matters: the host takes the listing and telemetry references, so those two actors
  // have to exist first. Each factory hands over an object already made, which lets the fixture
  // keep a typed raw pointer to it; the fixture never deletes these objects.
  FileLockingAuditTest() {
    listing_ = new Listing();
    telemetry_ = new Telemetry();
    Listing* listing = listing_;
    Telemetry* telemetry = telemetry_;
    listingRef_ = system_.CreateActorOf(system_.GetDispatcher(), "FileLockingClient", [listing] { return listing; });
    telemetryRef_ = system_.CreateActorOf(system_.GetDispatcher(), "Telemetry", [telemetry] { return telemetry; });
    host_ = new AuditHost(listingRef_, telemetryRef_, &paths_);
    AuditHost* host = host_;
    hostRef_ = system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [host] { return host; });
  }
  // Stopping here, before the members are destroyed, ends the actors' work while the path map and
  // the references are still there.
  ~FileLockingAuditTest() override { system_.Stop(test_support::kDeadline); }

  // Blocks the test thread until the host has answered. An exception thrown in the audit comes out
  // of this call, which the failure test relies on.
  FileLockingAuditResult Audit(ListLocksPolicy policy) {
    return CallExternal(0, hostRef_, &FileLockingAuditBase::AuditFileLocks, policy);
  }

  // Declared ahead of the actor system so that it is destroyed after it, as members go in reverse
  // order; the host actor holds a pointer to it.
  Paths paths_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  Listing* listing_ = nullptr;
  Telemetry* telemetry_ = nullptr;
  AuditHost* host_ = nullptr;
  ActorRef listingRef_, telemetryRef_, hostRef_;
};

TEST_F(FileLockingAuditTest, HoldersAreNamedFromOneTelemetryQueryForAllTheirNodes) {
  // Five locks but three distinct holders: node 7 appears among both the parent and the file
  // locks, and node 3 holds two files. Two keys for each distinct node make the six expected
  // below.
  listing_->info.parentLocks = {Lock(kDir, LockType::ProtectedRead, 7)};
  listing_->info.fileLocks = {Lock(kA, LockType::Exclusive, 7), Lock(kB, LockType::ConcurrentRead, 3),
                              Lock(kB, LockType::ConcurrentRead, 5), Lock(kC, LockType::ProtectedWrite, 3)};
  // Each record probes one rule. Node 7 has two machine names and the later, "m7", wins; it has no
  // user record, so its user is empty. Node 5 has no record at all and gets "UNKNOWN" for both.
  // The "Other" record and the one for node 9, which holds nothing, must leave no trace.
  telemetry_->records = {Record("MachineName", 3, "m3"),  Record("OrvikUser", 3, "u3"),
                         Record("MachineName", 7, "old"), Record("MachineName", 7, "m7"),
                         Record("Other", 3, "x"),         Record("OrvikUser", 9, "not a holder")};
  const FileLockingAuditResult result = Audit(1);

  // The policy reaches the listing whole; two keys per node, ascending.
  EXPECT_EQ(listing_->policies, std::vector<ListLocksPolicy>{1});
  ASSERT_EQ(telemetry_->queries.size(), 1u);
  EXPECT_EQ(telemetry_->queries[0], (std::vector<std::string>{"OrvikUser 3", "MachineName 3", "OrvikUser 5",
                                                              "MachineName 5", "OrvikUser 7", "MachineName 7"}));
  ASSERT_EQ(result.parentLocks.size(), 1u);
  EXPECT_EQ(result.parentLocks[0].id, kDir);
  EXPECT_EQ(result.parentLocks[0].holder, (LockHolder{7, "m7", ""}));
  ASSERT_EQ(result.fileLocks.size(), 4u);
  const std::vector<std::pair<FileId, LockHolder>> expected = {
      {kA, {7, "m7", ""}}, {kB, {3, "m3", "u3"}}, {kB, {5, "UNKNOWN", "UNKNOWN"}}, {kC, {3, "m3", "u3"}}};
  // Entries keep the order of the listing, so the same index serves for the result, the
  // expectation and the listed lock.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.fileLocks[i].id, expected[i].first);
    EXPECT_EQ(result.fileLocks[i].holder, expected[i].second);
    EXPECT_EQ(result.fileLocks[i].lockType, listing_->info.fileLocks[i].lockType);
    // Without the resolve-paths flag nothing is resolved.
    EXPECT_FALSE(result.fileLocks[i].path.has_value());
    EXPECT_FALSE(result.fileLocks[i].type.has_value());
  }
}

TEST_F(FileLockingAuditTest, NoLocksStillAsksTheTelemetryOnce) {
  const FileLockingAuditResult result = Audit(0);
  EXPECT_TRUE(result.parentLocks.empty());
  EXPECT_TRUE(result.fileLocks.empty());
  // The expected value is one query with an empty key list, not an absence of queries.
  EXPECT_EQ(telemetry_->queries, std::vector<std::vector<std::string>>{{}});
}

TEST_F(FileLockingAuditTest, ResolvedPathsPlaceDirectoriesAmongTheParentLocks) {
  paths_.entries = {{kA, {"/share/a.txt", FsEntry::Type::File}},
                    {kB, {"/share/b.txt", FsEntry::Type::File}},
                    {kDir, {"/share/dir", FsEntry::Type::Dir}}};
  // The two lists are crossed on purpose: a plain file among the parent locks and a directory
  // among the file locks. Only the directory moves, giving two parent locks and two file locks out
  // of one and three.
  listing_->info.parentLocks = {Lock(kB, LockType::ProtectedRead, 3)};
  listing_->info.fileLocks = {Lock(kDir, LockType::Exclusive, 3), Lock(kA, LockType::ConcurrentRead, 3),
                              Lock(kGone, LockType::ConcurrentRead, 3)};
  LogCapture log;
  const FileLockingAuditResult result = Audit(FileLockingAudit::kResolvePaths);

  // A parent lock on a file stays a parent lock; a file lock on a directory
  // follows the listed parent locks.
  ASSERT_EQ(result.parentLocks.size(), 2u);
  EXPECT_EQ(result.parentLocks[0].id, kB);
  EXPECT_EQ(result.parentLocks[0].type, FsEntry::Type::File);
  EXPECT_EQ(result.parentLocks[1].id, kDir);
  EXPECT_EQ(result.parentLocks[1].type, FsEntry::Type::Dir);
  EXPECT_EQ(result.parentLocks[1].path, boost::filesystem::path("/share/dir"));
  ASSERT_EQ(result.fileLocks.size(), 2u);
  EXPECT_EQ(result.fileLocks[0].path, boost::filesystem::path("/share/a.txt"));
  // An entry that is gone is reported without path and kind.
  EXPECT_EQ(result.fileLocks[1].id, kGone);
  EXPECT_FALSE(result.fileLocks[1].path.has_value());
  EXPECT_FALSE(result.fileLocks[1].type.has_value());
  // One debug line; the detailed text may span several log lines.
  std::string logged;
  int debugLines = 0;
  for (const auto& [priority, text] : log.Lines()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (text.rfind("Error resolving locked entry path *** ", 0) == 0) {
      // The weight of 100 folds two checks into one number: a single line at priority 7 gives 1,
      // while a line at another priority gives at least 100, and two right ones give 2.
      debugLines += priority == 7 ? 1 : 100;
    }
    logged += text + "\n";
  }
  EXPECT_EQ(debugLines, 1) << logged;
  EXPECT_NE(logged.find("No such entry"), std::string::npos) << logged;
  // The expected text is made with the id's own stream operator, so the test does not depend on
  // how an id is printed.
  std::ostringstream id;
  id << ", fileId: " << kGone;
  EXPECT_NE(logged.find(id.str()), std::string::npos) << logged;
}

TEST_F(FileLockingAuditTest, AFailedListingOrTelemetryFailsTheAudit) {
  listing_->info.fileLocks = {Lock(kA, LockType::Exclusive, 7)};
  telemetry_->fail = true;
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Audit(0); }).message, "telemetry failed");
  // The listing still holds node 7's lock, so the record without a value belongs to a real holder
  // and cannot be skipped as irrelevant. Only the fact of an exception is checked, not its type.
  telemetry_->fail = false;
  // A record with no value is no name.
  telemetry_->records = {V6::TelemetryRecord{"MachineName", Tuple(), 7}};
  EXPECT_THROW(Audit(0), std::exception);
  // The valueless record is still in place, so the message also shows that the listing's failure
  // is the one reported.
  listing_->fail = true;
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Audit(0); }).message, "listing failed");
}

TEST_F(FileLockingAuditTest, OutsideAResumableActorTheAuditRefuses) {
  // Building the audit on the test thread is allowed; it is the call that throws, since there is
  // no actor here to suspend while the answers are awaited.
  FileLockingAudit audit(&host_->Adapter(), telemetryRef_, &paths_);
  EXPECT_EQ(ThrownBy<InternalErrorException>([&] { audit.AuditFileLocks(0); }).message,
            "Async/Await call outside the context of a resumable actor.");
}

}  // namespace

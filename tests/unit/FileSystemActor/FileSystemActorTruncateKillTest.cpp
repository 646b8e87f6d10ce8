// A truncation is one step for every reader: before it, the file's old size
// and bytes; after it, the new size. On the client's whole chain (the
// file-system actor, the file store, the data cache over real files and its
// LMDB page index, the log store, the metadata store at the hub program, the
// S3 server), a truncation is cut off at each of its steps that commit
// something: by SIGKILL in a client process of its own (a fresh start of
// this program), and by a failure raised in the test's own client. After
// each, the file holds exactly its old bytes or exactly its new ones, a file
// that holds the new ones grows back with zeros, and a second client sees
// the same once the first has pushed.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ChildKelsumPlace.h"
#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "HubProgram.h"
#include "S3rverPeer.h"
#include "ScopedDebugPoints.h"
#include "TempDir.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::kBlockSize;
using fs_test::Path;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kPlacePrefix[] = "ORVIK_TRUNCATE_KILL_";
constexpr char kCaseVariable[] = "ORVIK_TRUNCATE_KILL_CASE";
constexpr char kChildTest[] = "FileSystemActorTruncateKillChild.DISABLED_TruncateUntilKilled";

// What the child reports: its file is written (and pushed when the case
// says so), then that the truncation returned, which a kill prevents.
constexpr uint32_t kPrepared = 1;
constexpr uint32_t kReturned = 2;

enum class Cut : uint8_t { Inside, Boundary, Empty };

struct Case {
  const char* point;
  bool byHandle;
  Cut cut;
  /// The old bytes reached the bucket and the hub before the truncation;
  /// otherwise they are only in the cache's dirty pages.
  bool uploaded;
};

// Each step of a truncation that commits something, in the order they
// pass: the record of the truncation, the log store's cut, the two commits
// of the new size in the file's metadata, the removal of the cached pages
// past the new end, the two commits of the write of the new last block (or
// of the metadata block carrying the size).
const std::vector<Case> kCases = {
    {"Cache.Truncate.Recorded", false, Cut::Inside, true},
    {"Cache.Truncate.Forwarded", true, Cut::Inside, false},
    {"CrashOnGlobalAndLocalMetaUpdate", false, Cut::Boundary, false},
    {"Cache.Truncate.SizeCommitted", true, Cut::Boundary, true},
    {"Cache.Truncate.PagesRemoved", false, Cut::Inside, false},
    {"Cache.UpdateRequest.mappedButNotUpdated", true, Cut::Inside, true},
    {"Cache.UpdateRequest.updatedInStoreButNotInLMDB", false, Cut::Boundary, true},
    {"Cache.Truncate.BlockWritten", true, Cut::Empty, false},
};

Path PathOf(size_t index) { return "/cut-" + std::to_string(index) + ".bin"; }

std::string OldBytes(size_t index) {
  std::mt19937_64 random(7919 * (index + 1));
  std::string bytes(5 * kBlockSize + 1234 + 97 * index, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() | 1);
  }
  return bytes;
}

uint64_t NewSize(const Case& cut) {
  switch (cut.cut) {
    case Cut::Inside:
      return kBlockSize + 4321;
    case Cut::Boundary:
      return 2 * kBlockSize;
    case Cut::Empty:
      return 0;
  }
  return 0;
}

void Push(FsClient& client) {
  client.FlushAll();
  client.Chain().FlushToStorage();
  client.Chain().Synchronize();
}

void Truncate(FsClient& client, const Case& cut, const Path& path) {
  if (!cut.byHandle) {
    client.SetEndOfFile(path, NewSize(cut));
    return;
  }
  const FileHandle handle = client.Open(path, DesiredAccess::kWrite);
  try {
    client.SetEndOfFile(handle, NewSize(cut));
  } catch (...) {
    client.Close(handle);
    throw;
  }
  client.Close(handle);
}

/// "old", "new", or what the bytes are instead.
std::string Outcome(const std::string& seen, const std::string& old, uint64_t newSize) {
  if (seen == old) {
    return "old";
  }
  if (seen == old.substr(0, newSize)) {
    return "new";
  }
  size_t zeros = 0;
  if (seen.size() > newSize && seen.compare(0, newSize, old, 0, newSize) == 0) {
    while (newSize + zeros < seen.size() && seen[newSize + zeros] == '\0') {
      ++zeros;
    }
  }
  return "torn: " + std::to_string(seen.size()) + " bytes read, " + std::to_string(zeros) +
         " zeros after the new end (" + std::to_string(old.size()) + " -> " + std::to_string(newSize) + ")";
}

/// What the test expects the file to hold in the end: the truncation made
/// where it had not happened, then the file grown back to its old size.
::testing::AssertionResult Settle(FsClient& client, const Case& cut, size_t index, const std::string& outcome) {
  const Path path = PathOf(index);
  const std::string old = OldBytes(index);
  if (outcome == "old") {
    Truncate(client, cut, path);
    if (client.ReadFile(path) != old.substr(0, NewSize(cut))) {
      return ::testing::AssertionFailure() << cut.point << ": the truncation made again did not take";
    }
  }
  client.SetEndOfFile(path, old.size());
  const std::string grown = client.ReadFile(path);
  const std::string expected = old.substr(0, NewSize(cut)) + std::string(old.size() - NewSize(cut), '\0');
  if (grown != expected) {
    return ::testing::AssertionFailure() << cut.point << ": grown back, the file reads "
                                         << Outcome(grown, expected, NewSize(cut)) << " instead of zeros";
  }
  return ::testing::AssertionSuccess();
}

/// Whether the client reads the file as Settle left it.
::testing::AssertionResult Holds(FsClient& client, const Case& cut, size_t index) {
  const std::string old = OldBytes(index);
  const std::string expected = old.substr(0, NewSize(cut)) + std::string(old.size() - NewSize(cut), '\0');
  const std::string seen = client.ReadFile(PathOf(index));
  if (seen == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the file reads " << Outcome(seen, expected, NewSize(cut));
}

// The killed client: node 1 of the test's kelsum, which writes its case's
// file, arms the case's point to end the process and truncates the file.
// Its start carries out what the kill of the case before left.
TEST(FileSystemActorTruncateKillChild, DISABLED_TruncateUntilKilled) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "Run by EachStepOfATruncationKilledLeavesTheFileOldOrNew";
  }
  const test_support::ChildKelsumPlace place = test_support::ChildKelsumPlaceFromEnvironment(kPlacePrefix);
  const size_t index = std::stoul(test_support::EnvironmentValue(kCaseVariable));
  const Case& cut = kCases.at(index);
  FileSystemActorChain kelsum(place.peers, place.clients, place.root);
  FsClient& client = kelsum.First();
  client.Close(client.WriteFile(PathOf(index), OldBytes(index)));
  if (cut.uploaded) {
    Push(client);
  }
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->Arm(cut.point, "Crash", 1, 1);
  test_support::ReportCrashChildProgress(kPrepared);
  Truncate(client, cut, PathOf(index));
  test_support::ReportCrashChildProgress(kReturned);
}

class TruncationPeers {
 public:
  TruncationPeers()
      : hub_(ORVIK_TEST_HUB_PROGRAM, (dir_.Path() / "hub").string(), kKelsum, {"--kelsum-version", "11"}),
        bucket_("truncate-kill-" + std::to_string(::getpid())),
        s3_(ORVIK_S3RVER_LAUNCHER, {bucket_}),
        root_(fs_test::NewRootShare()) {}

  bool Ready() {
    EXPECT_NE(hub_.Port(), 0) << "the hub program did not report its port";
    EXPECT_TRUE(s3_.Ready()) << "The S3 server did not start: run ./dev deps";
    return hub_.Port() != 0 && s3_.Ready();
  }

  std::vector<std::pair<std::string, std::string>> Environment() const {
    return test_support::ChildKelsumEnvironment(kPlacePrefix, hub_.Port(), hub_.CaPem(), s3_.Endpoint(), bucket_,
                                                dir_.Path(), root_);
  }

  /// The kelsum as the killed client's process met it, for a client started
  /// again over its directory.
  std::unique_ptr<FileSystemActorChain> Kelsum() const {
    test_support::ChildKelsumPlace place;
    place.peers.hubPort = hub_.Port();
    place.peers.hubCaPem = hub_.CaPem();
    place.peers.s3Endpoint = s3_.Endpoint();
    place.peers.bucket = bucket_;
    place.peers.bucketMade = true;
    place.peers.storeDirectory = dir_.Path() / "stores";
    return std::make_unique<FileSystemActorChain>(place.peers, dir_.Path() / "clients", root_);
  }

 private:
  TempDir dir_;
  test_support::HubProgram hub_;
  std::string bucket_;
  S3rverPeer s3_;
  ShareAccess root_;
};

TEST(FileSystemActorTruncateKillTest, EachStepOfATruncationKilledLeavesTheFileOldOrNew) {
  TruncationPeers peers;
  ASSERT_TRUE(peers.Ready());
  std::vector<std::string> unreached;
  for (size_t index = 0; index < kCases.size(); ++index) {
    std::vector<std::pair<std::string, std::string>> environment = peers.Environment();
    environment.emplace_back(kCaseVariable, std::to_string(index));
    const test_support::CrashChildRun run = test_support::RunCrashChild(kChildTest, environment);
    ASSERT_FALSE(run.reported.empty()) << kCases[index].point << ": the client failed before its truncation";
    if (!run.KilledBySigkill()) {
      unreached.push_back(kCases[index].point);
    }
  }

  // The client started again over what the last kill left, then a second
  // client once the first has pushed.
  std::unique_ptr<FileSystemActorChain> kelsum = peers.Kelsum();
  FsClient& first = kelsum->First();
  std::map<std::string, std::string> outcomes;
  for (size_t index = 0; index < kCases.size(); ++index) {
    outcomes[kCases[index].point] = Outcome(first.ReadFile(PathOf(index)), OldBytes(index), NewSize(kCases[index]));
  }
  std::string torn;
  for (const auto& [point, outcome] : outcomes) {
    if (outcome != "old" && outcome != "new") {
      torn += std::string("\n") + point + ": " + outcome;
    }
  }
  for (const std::string& point : unreached) {
    torn += "\nnot reached: " + point;
  }
  ASSERT_TRUE(torn.empty()) << torn;
  for (size_t index = 0; index < kCases.size(); ++index) {
    EXPECT_TRUE(Settle(first, kCases[index], index, outcomes[kCases[index].point]));
  }
  Push(first);
  FsClient& second = kelsum->Second();
  second.Chain().Synchronize();
  second.Chain().AwaitInvalidations();
  for (size_t index = 0; index < kCases.size(); ++index) {
    EXPECT_TRUE(Holds(second, kCases[index], index)) << kCases[index].point;
  }
}

// The same steps, each failing once with an error instead of ending the
// process: whatever the truncation answers, the file is old or new at
// once, and stays so for a client started again and for a second client.
TEST(FileSystemActorTruncateKillTest, EachStepOfATruncationFailingLeavesTheFileOldOrNew) {
  TruncationPeers peers;
  ASSERT_TRUE(peers.Ready());
  std::map<std::string, std::string> outcomes;
  {
    std::unique_ptr<FileSystemActorChain> kelsum = peers.Kelsum();
    FsClient& client = kelsum->First();
    for (size_t index = 0; index < kCases.size(); ++index) {
      client.Close(client.WriteFile(PathOf(index), OldBytes(index)));
    }
    Push(client);
    for (size_t index = 0; index < kCases.size(); ++index) {
      const Case& cut = kCases[index];
      if (!cut.uploaded) {
        // The same bytes again, now only in the cache's dirty pages.
        const FileHandle handle = client.Open(PathOf(index), DesiredAccess::kWrite);
        client.Write(handle, 0, OldBytes(index));
        client.Close(handle);
      }
      ScopedDebugPoints points;
      points.Arm(cut.point, "RaiseIoException");
      std::string answer = "returned";
      try {
        Truncate(client, cut, PathOf(index));
      } catch (const std::exception& error) {
        answer = error.what();
      }
      const std::string outcome = Outcome(client.ReadFile(PathOf(index)), OldBytes(index), NewSize(cut));
      outcomes[cut.point] = outcome;
      EXPECT_TRUE(outcome == "old" || outcome == "new") << cut.point << " (" << answer << "): " << outcome;
    }
    for (size_t index = 0; index < kCases.size(); ++index) {
      EXPECT_TRUE(Settle(client, kCases[index], index, outcomes[kCases[index].point]));
    }
  }
  std::unique_ptr<FileSystemActorChain> kelsum = peers.Kelsum();
  FsClient& first = kelsum->First();
  for (size_t index = 0; index < kCases.size(); ++index) {
    EXPECT_TRUE(Holds(first, kCases[index], index)) << kCases[index].point;
  }
  Push(first);
  FsClient& second = kelsum->Second();
  second.Chain().Synchronize();
  second.Chain().AwaitInvalidations();
  for (size_t index = 0; index < kCases.size(); ++index) {
    EXPECT_TRUE(Holds(second, kCases[index], index)) << kCases[index].point;
  }
}

}  // namespace

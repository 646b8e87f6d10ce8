// A writer process killed with SIGKILL in the middle of committing leaves the
// checksum record dirty. The next start must recompute the checksum, find it
// equal to the content (every commit carries its record), and raise no
// alarm; a value changed afterwards behind the store's back must raise one.
// The writer is this test program itself, started afresh to run the
// disabled writer test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"

#include "ConsistentKeyStoreTestSupport.h"
#include "DevSupport/DebugPointManager.h"

extern char** environ;

namespace {

using namespace consistent_test;
using keystore_test::TempDir;

constexpr const char* kDirVariable = "ORVIK_CONSISTENT_CRASH_DIR";
constexpr const char* kModeVariable = "ORVIK_CONSISTENT_CRASH_MODE";
constexpr const char* kFdVariable = "ORVIK_CONSISTENT_CRASH_FD";
constexpr int kKeys = 400;

std::string Assignment(const char* name, const std::string& value) { return std::string(name) + "=" + value; }

// Each batch rewrites a window of keys (stating their old values) and deletes
// a few, so commits fold replacements, additions and removals.
TEST(ConsistentCrashChild, DISABLED_CommitUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  const char* mode = std::getenv(kModeVariable);
  const char* fd = std::getenv(kFdVariable);
  if (dir == nullptr || mode == nullptr || fd == nullptr) {
    GTEST_SKIP() << "started only by the crash tests";
  }
  const int progress = std::atoi(fd);
  bool created = false;
  auto lmdb = OpenLmdb(dir, &created);
  V3::ConsistentKeyStore store(V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), created, NodeInfo()));
  std::map<std::string, std::string> model;
  const std::string crashPoint = mode;
  for (uint32_t batchNumber = 0;; ++batchNumber) {
    if (crashPoint != "none" && batchNumber == 5) {
      DebugPointManager::Enable();
      DebugPointManager::Instance().GetControl()->Arm(crashPoint, "Crash", 1, 1);
    }
    auto batch = store.CreateWriteBatch();
    for (int i = 0; i < 60; ++i) {
      const std::string key = Key("k" + std::to_string((batchNumber * 37 + i) % kKeys));
      const std::string value = Value(std::string(200 + i, static_cast<char>('a' + batchNumber % 26)));
      auto found = model.find(key);
      if (i % 10 == 9 && found != model.end()) {
        batch->Delete(Bytes(key), Bytes(found->second));
        model.erase(found);
        continue;
      }
      if (found != model.end()) {
        batch->Put(Bytes(key), Bytes(value), Bytes(found->second));
      } else {
        batch->Put(Bytes(key), Bytes(value), std::nullopt);
      }
      model[key] = value;
    }
    store.CommitWrites(batch);
    if (write(progress, &batchNumber, sizeof(batchNumber)) != sizeof(batchNumber)) {
      _exit(3);
    }
  }
}

class ConsistentKeyStoreCrashTest : public ::testing::Test {
 protected:
  // Starts the writer; kills it with SIGKILL after `killAfter` reported
  // batches (0: the armed crash point ends it). Returns the wait status.
  int RunWriter(const std::string& crashPoint, int killAfter) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      environment.emplace_back(*entry);
    }
    environment.push_back(Assignment(kDirVariable, dir_.Path().string()));
    environment.push_back(Assignment(kModeVariable, crashPoint));
    environment.push_back(Assignment(kFdVariable, std::to_string(pipeFds[1])));
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = boost::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ConsistentCrashChild.DISABLED_CommitUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    EXPECT_EQ(spawned, 0);
    int reported = 0;
    for (;;) {
      pollfd readable{pipeFds[0], POLLIN, 0};
      if (poll(&readable, 1, 30000) <= 0) {
        ADD_FAILURE() << "writer stopped reporting";
        kill(child, SIGKILL);
        break;
      }
      uint32_t batch = 0;
      if (read(pipeFds[0], &batch, sizeof(batch)) != static_cast<ssize_t>(sizeof(batch))) {
        break;
      }
      if (++reported == killAfter) {
        kill(child, SIGKILL);
      }
    }
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return status;
  }

  TempDir dir_;
};

TEST_F(ConsistentKeyStoreCrashTest, KilledWriterLeavesADirtyButConsistentStore) {
  struct Case {
    const char* crashPoint;
    int killAfter;
  };
  for (const Case& c : {Case{"none", 30}, Case{"ConsistentKeyStore.BeforeCommit", 0},
                        Case{"DbWriteBatch.BeforeCommitTransaction", 0}}) {
    SCOPED_TRACE(c.crashPoint);
    boost::filesystem::remove_all(dir_.Path());
    RunWriter(c.crashPoint, c.killAfter);
    LogCapture log("ConsistentKeyStore");
    Reports reports;
    auto lmdb = OpenLmdb(dir_.Path());
    V3::ConsistentKeyStore store(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), false, NodeInfo(), reports.Callback()));
    EXPECT_EQ(log.Count(4, "Ungraceful exit detected! Persisted checksum: "), 1);
    EXPECT_EQ(log.Count(5, "Valid database checksum after ungraceful exit: "), 1);
    EXPECT_TRUE(reports.calls.empty());
    EXPECT_GT(store.GetStats().checksummedKeys, 0u);
    EXPECT_EQ(store.GetChecksum(), RawChecksum(*lmdb, RecordKey()));
  }
}

TEST_F(ConsistentKeyStoreCrashTest, ValueChangedAfterTheCrashIsReported) {
  RunWriter("none", 10);
  {
    auto lmdb = OpenLmdb(dir_.Path());
    auto iterator = lmdb->GetIterator(KeyRange(), nullptr);
    ASSERT_TRUE(iterator->IsValid());
    iterator->MoveNext();  // past the record, which orders first
    ASSERT_TRUE(iterator->IsValid());
    const std::string key = keystore_test::Text(iterator->Key());
    iterator.reset();
    lmdb->Put(Bytes(key), Bytes(Value("changed behind the store's back")));
  }
  Reports reports;
  auto lmdb = OpenLmdb(dir_.Path());
  V3::ConsistentKeyStore store(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), false, NodeInfo(), reports.Callback()));
  ASSERT_EQ(reports.calls.size(), 1u);
  EXPECT_EQ(reports.calls[0].first, KeyStoreCorruptionError::InvalidChecksum);
  EXPECT_EQ(reports.calls[0].second, "Mismatched database checksum detected!");
}

}  // namespace

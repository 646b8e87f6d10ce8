// A writer process killed with SIGKILL in the middle of writing must leave a
// store that reopens with every batch it committed and nothing of the batch
// it was writing. The writer is this test program itself, started afresh
// (so it inherits no threads or locks) to run the disabled writer test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStoreTestSupport.h"

extern char** environ;

namespace {

using keystore_test::Bytes;
using keystore_test::TempDir;
using keystore_test::Text;

constexpr int kEntriesPerBatch = 300;
constexpr const char* kDirVariable = "ORVIK_KEYSTORE_CRASH_DIR";
constexpr const char* kModeVariable = "ORVIK_KEYSTORE_CRASH_MODE";
constexpr const char* kFdVariable = "ORVIK_KEYSTORE_CRASH_FD";

std::string BatchKey(uint32_t batch, int entry) {
  char key[32];
  std::snprintf(key, sizeof(key), "b%06u-e%03d", batch, entry);
  return key;
}

// "NAME=value" for an environment block.
std::string Assignment(const char* name, const std::string& value) {
  std::string assignment(name);
  assignment.push_back('=');
  assignment.append(value);
  return assignment;
}

std::unique_ptr<LMDBStore> OpenStore(const boost::filesystem::path& path) {
  auto store = std::make_unique<LMDBStore>(std::make_shared<DefaultKeyComparator>(),
                                           LMDBStore::kDefaultEnvironmentFlags, nullptr);
  store->Open(path, PersistentKeyStore::ResourcePolicy::Keep);
  return store;
}

void CommitBatch(LMDBStore& store, uint32_t batch) {
  auto writeBatch = store.CreateWriteBatch();
  // Values large enough that the map grows and commits write many pages.
  const std::string value(700, static_cast<char>('a' + batch % 26));
  for (int entry = 0; entry < kEntriesPerBatch; ++entry) {
    writeBatch->Put(Bytes(BatchKey(batch, entry)), Bytes(value));
  }
  store.CommitWrites(writeBatch);
}

// The writer. Runs only when started by the tests below; it never returns
// normally: it is killed by its parent, or by an armed debug point.
TEST(LMDBCrashChild, DISABLED_WriteBatchesUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  const char* mode = std::getenv(kModeVariable);
  const char* fd = std::getenv(kFdVariable);
  if (dir == nullptr || mode == nullptr || fd == nullptr) {
    GTEST_SKIP() << "started only by the crash-safety tests";
  }
  const int progress = std::atoi(fd);
  auto store = OpenStore(dir);
  const std::string crashPoint = mode;
  for (uint32_t batch = 0;; ++batch) {
    if (crashPoint != "none" && batch == 5) {
      // The next commit dies inside its write transaction.
      DebugPointManager::Enable();
      DebugPointManager::Instance().GetControl()->Arm(crashPoint, "Crash", 1, 1);
    }
    CommitBatch(*store, batch);
    // Reported only once committed.
    if (write(progress, &batch, sizeof(batch)) != sizeof(batch)) {
      _exit(3);
    }
  }
}

struct ChildResult {
  int status = 0;
  // The batches the child reported as committed.
  std::vector<uint32_t> reported;
};

class LMDBCrashSafetyTest : public ::testing::Test {
 protected:
  // Starts the writer on the store directory; when `killAfter` is set, kills
  // it with SIGKILL once it has reported that many batches.
  ChildResult RunWriter(const std::string& crashPoint, int killAfter) {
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
    std::string filter = "--gtest_filter=LMDBCrashChild.DISABLED_WriteBatchesUntilKilled";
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

    ChildResult result;
    bool killed = false;
    for (;;) {
      pollfd readable{pipeFds[0], POLLIN, 0};
      // A writer that stops reporting for this long has hung.
      const int ready = poll(&readable, 1, 30000);
      if (ready <= 0) {
        ADD_FAILURE() << "writer stopped reporting";
        kill(child, SIGKILL);
        break;
      }
      uint32_t batch = 0;
      const ssize_t got = read(pipeFds[0], &batch, sizeof(batch));
      if (got != static_cast<ssize_t>(sizeof(batch))) {
        break;  // the writer is gone
      }
      result.reported.push_back(batch);
      if (!killed && killAfter > 0 && static_cast<int>(result.reported.size()) >= killAfter) {
        kill(child, SIGKILL);
        killed = true;
      }
    }
    close(pipeFds[0]);
    EXPECT_EQ(waitpid(child, &result.status, 0), child);
    return result;
  }

  // Every batch is either whole or absent, and the present ones are
  // 0..n-1 without a gap. Returns n.
  uint32_t CheckWholeBatches() {
    auto store = OpenStore(dir_.Path());
    std::vector<int> counts;
    auto iterator = store->GetIterator(KeyRange(), nullptr);
    for (; iterator->IsValid(); iterator->MoveNext()) {
      const std::string key = Text(iterator->Key());
      const auto batch = static_cast<uint32_t>(std::stoul(key.substr(1, 6)));
      if (counts.size() <= batch) {
        counts.resize(batch + 1, 0);
      }
      ++counts[batch];
      EXPECT_EQ(iterator->Value().Size(), 700u);
    }
    for (size_t batch = 0; batch < counts.size(); ++batch) {
      EXPECT_EQ(counts[batch], kEntriesPerBatch) << "batch " << batch;
    }
    // The store is usable afterwards.
    CommitBatch(*store, static_cast<uint32_t>(counts.size()));
    return static_cast<uint32_t>(counts.size());
  }

  TempDir dir_;
};

TEST_F(LMDBCrashSafetyTest, KillDuringWritesKeepsEveryCommittedBatchWhole) {
  const ChildResult result = RunWriter("none", 40);
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(WTERMSIG(result.status), SIGKILL);
  ASSERT_GE(result.reported.size(), 40u);
  const uint32_t lastReported = result.reported.back();

  const uint32_t present = CheckWholeBatches();
  // Everything reported is there; at most the batch committed just before
  // the kill, not yet reported, is there besides.
  EXPECT_GE(present, lastReported + 1);
  EXPECT_LE(present, lastReported + 2);
}

TEST_F(LMDBCrashSafetyTest, KillInsideTheWriteTransactionLeavesNothingOfTheBatch) {
  for (const char* point : {"DbWriteBatch.ApplyAll", "DbWriteBatch.BeforeCommitTransaction"}) {
    SCOPED_TRACE(point);
    boost::filesystem::remove_all(dir_.Path());
    const ChildResult result = RunWriter(point, 0);
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGKILL);
    ASSERT_EQ(result.reported.size(), 5u);
    EXPECT_EQ(CheckWholeBatches(), 5u);
  }
}

}  // namespace

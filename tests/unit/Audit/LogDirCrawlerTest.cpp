// The crawler over node log directories made through the started
// file-system actor of a real client: a table of start times over a tree
// with a year change, a missing month and a file left open; empty and
// missing directories; names that do not read, where the walk probes or
// reaches them; the callback's stop; a second client's crawl after sync.
#include "Audit/Stores/File/Helpers/Log/LogDirCrawler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Audit/Stores/File/AuditRecordBuffer.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Stores/File/Helpers/Log/LogDirCreator.h"
#include "Audit/Stores/File/LogFileNames.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "AuditFsChain.h"
#include "Common/Time/TimeProvider.h"
#include "Common/Time/TimerDispatcher.h"
#include "FileSystem/Interface/FileSystem.h"
#include "ManualClock.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/LocalTime.h"
#include "ThrownBy.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::FsClient;
using audit_test::Path;
using Names = std::vector<std::string>;

class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

uint64_t Micros(const std::string& iso, uint64_t extra = 0) {
  return static_cast<uint64_t>(ParseUtcIsoTime(iso)) * 1000000 + extra;
}

// The files of node 7, relative to its log directory, in time order: a
// year change, no February 2024, and a file still open.
const Names kTree = {
    "2023/06/2023-06-10T00.00.00Z.log", "2023/06/2023-06-20T12.00.00Z.log",
    "2023/12/2023-12-31T23.59.59Z.log", "2024/01/2024-01-01T00.00.00Z.log",
    "2024/01/2024-01-15T08.00.00Z.log", "2024/03/2024-03-05T14.07.09Z.log.active",
};

class LogDirCrawlerTest : public AuditFsChainTest {
 protected:
  /// Makes the directories and empty files of `files` under `root`.
  void MakeLogTree(FsClient& client, const Path& root, const Names& files) {
    AwaitCreateDirectories(client.Actor(), root);
    for (const std::string& file : files) {
      const Path path = root / file;
      AwaitCreateDirectories(client.Actor(), path.parent_path());
      AwaitClose(client.Actor(), AwaitCreate(client.Actor(), path));
    }
  }

  /// The files the crawl hands out, relative to the root; the callback stops
  /// after `stopAfter` files when it is not 0.
  Names Crawl(const ActorRef& fileSystem, const Path& root, uint64_t from, bool inAuditor, size_t stopAfter = 0) {
    Names seen;
    const LogDirCrawler crawler(fileSystem, root);
    const auto run = [&] {
      crawler.Crawl(AuditQuery{from, ~uint64_t{0}}, [&](const Path& path) {
        seen.push_back(path.lexically_relative(root).generic_string());
        return stopAfter == 0 || seen.size() < stopAfter;
      });
    };
    if (inAuditor) {
      InAuditor(run);
    } else {
      run();
    }
    return seen;
  }

  static Names From(size_t first) { return Names(kTree.begin() + static_cast<ptrdiff_t>(first), kTree.end()); }
};

TEST_F(LogDirCrawlerTest, TheWalkStartsAtTheLastFileThatBeganAtOrBeforeTheStart) {
  const Path root = ".orvik_audit/7";
  MakeLogTree(fs_.First(), root, kTree);
  struct Case {
    const char* what;
    uint64_t from;
    Names files;
  };
  const std::vector<Case> cases = {
      {"from 0", 0, From(0)},
      {"before every year", Micros("1999-05-01T00:00:00Z"), From(0)},
      {"in the middle of a file", Micros("2023-06-15T00:00:00Z"), From(0)},
      {"at a file's start", Micros("2023-06-20T12:00:00Z"), From(1)},
      {"a microsecond before a file's start", Micros("2023-06-20T12:00:00Z") - 1, From(0)},
      {"June of the first year: its month onward", Micros("2023-06-30T00:00:00Z"), From(1)},
      {"a month without a directory", Micros("2023-09-01T00:00:00Z"), From(1)},
      {"the year's last microsecond", Micros("2023-12-31T23:59:59Z", 999999), From(2)},
      {"at the year's start", Micros("2024-01-01T00:00:00Z"), From(3)},
      {"a missing month after the year change", Micros("2024-02-10T00:00:00Z"), From(4)},
      {"at a month's start before its first file", Micros("2024-03-01T00:00:00Z"), From(5)},
      {"after the newest file", Micros("2030-01-01T00:00:00Z"), From(5)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Crawl(FileSystemOf(), root, cases[i].from, i % 2 == 1), cases[i].files) << cases[i].what;
  }
  // One false ends every level.
  EXPECT_EQ(Crawl(FileSystemOf(), root, 0, true, 1), Names{kTree[0]});
  EXPECT_EQ(Crawl(FileSystemOf(), root, Micros("2023-06-15T00:00:00Z"), false, 3),
            Names(kTree.begin(), kTree.begin() + 3));

  fs_.Sync(fs_.First(), fs_.Second());
  EXPECT_EQ(Crawl(fs_.Second().Actor(), root, Micros("2023-12-31T23:59:59Z", 999999), false), From(2));
}

TEST_F(LogDirCrawlerTest, EmptyAndMissingDirectoriesCallNothing) {
  MakeDirs(fs_.First(), {"/.orvik_audit", "/.orvik_audit/8", "/.orvik_audit/9", "/.orvik_audit/9/2024",
                         "/.orvik_audit/9/2025", "/.orvik_audit/9/2025/01"});
  for (const bool inAuditor : {false, true}) {
    EXPECT_TRUE(Crawl(FileSystemOf(), ".orvik_audit/8", 0, inAuditor).empty());
    EXPECT_TRUE(Crawl(FileSystemOf(), ".orvik_audit/404", 0, inAuditor).empty());
    EXPECT_TRUE(Crawl(FileSystemOf(), ".orvik_audit/9", 0, inAuditor).empty());
  }
}

TEST_F(LogDirCrawlerTest, NamesThatDoNotReadFailTheCrawlWhereTheWalkMeetsThem) {
  struct Case {
    const char* what;
    Names files;
    uint64_t from;
    std::string error;  // empty: the crawl ends normally
    Names seen;
  };
  const std::vector<Case> cases = {
      {"a year probed",
       {"2024/01/2024-01-01T00.00.00Z.log", "notes/x"},
       0,
       "Invalid audit log directory year's name: notes",
       {}},
      {"a year reached",
       {"2023/01/2023-01-01T00.00.00Z.log", "2024/01/2024-01-01T00.00.00Z.log", "2025/01/2025-01-01T00.00.00Z.log",
        "notes/x"},
       0,
       "Invalid audit log directory year's name: .orvik_audit/11/notes",
       {"2023/01/2023-01-01T00.00.00Z.log", "2024/01/2024-01-01T00.00.00Z.log", "2025/01/2025-01-01T00.00.00Z.log"}},
      {"a month probed",
       {"2024/01/2024-01-01T00.00.00Z.log", "2024/xx/y"},
       0,
       "Invalid audit log directory month's name: xx",
       {}},
      {"a file name probed",
       {"2024/01/2024-01-01T00.00.00Z.log", "2024/01/readme.txt"},
       0,
       "Invalid audit log filename: readme.txt",
       {}},
      {"a file name reached, not probed: handed on",
       {"2024/01/2024-01-01T00.00.00Z.log", "2024/01/2024-01-02T00.00.00Z.log", "2024/01/2024-01-03T00.00.00Z.log",
        "2024/01/readme.txt"},
       0,
       "",
       {"2024/01/2024-01-01T00.00.00Z.log", "2024/01/2024-01-02T00.00.00Z.log", "2024/01/2024-01-03T00.00.00Z.log",
        "2024/01/readme.txt"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Path root = ".orvik_audit/" + std::to_string(10 + i);
    MakeLogTree(fs_.First(), root, c.files);
    Names seen;
    const LogDirCrawler crawler(FileSystemOf(), root);
    const auto crawl = [&] {
      InAuditor([&] {
        crawler.Crawl(AuditQuery{c.from, ~uint64_t{0}}, [&](const Path& path) {
          seen.push_back(path.lexically_relative(root).generic_string());
          return true;
        });
      });
    };
    if (c.error.empty()) {
      crawl();
    } else {
      const Thrown thrown = ThrownBy<InvalidArgumentException>(crawl);
      EXPECT_TRUE(thrown.wrapped) << c.what;
      EXPECT_EQ(thrown.message, c.error) << c.what;
    }
    EXPECT_EQ(seen, c.seen) << c.what;
  }
}

// The records of a month are found from that month's start: the buffer
// writes each month's records as a block of their own, each block opens a
// file in its month's directory, and the crawl from the first of March
// starts in March. A March record written into the February file would be
// passed over once March has a file of its own.
TEST_F(LogDirCrawlerTest, ARecordOfANewMonthIsFoundFromThatMonthsStart) {
  MakeAuditDir(fs_.First());
  const ActorRef fileSystem = FileSystemOf();
  const Path root = ".orvik_audit/1";
  const LogDirCreator creator({"AuditorFileStore", fileSystem, root});
  ManualClock clock{std::chrono::seconds(1)};
  TimerDispatcher dispatcher("LogDirCrawlerTest", std::make_unique<ManualTimeProvider>(&clock));
  AuditRecordBuffer buffer({1, 1000000, 5000});
  // What the log writer does with a block: a new file named by the block's
  // first record, in the month directory of that time, closed after it.
  const auto write = [&](uint64_t firstTime, std::string_view lines) {
    const Path open = creator.CreateLogDir(firstTime) / NewLogFileName(firstTime);
    const FileHandle handle = AwaitCreate(fileSystem, open);
    SyncCall(0, fileSystem, &FileSystem::Write, FileContext{handle.linkId, handle.fileId, handle.snapshotId},
             MemRange(lines.data(), lines.size()), uint64_t{0});
    AwaitClose(fileSystem, handle);
    RenameActiveLogFile(fileSystem, open);
  };
  const auto put = [&](uint64_t time) {
    buffer.Put(std::make_unique<AuditRecord>(
        time, AuditOperation(AuditOperation::Type::FileRead, FileId(time % 1000 + 1, 1), "/f")));
  };
  const uint64_t feb27 = Micros("2024-02-27T10:00:00Z");
  const uint64_t feb29 = Micros("2024-02-29T23:59:59Z");
  const uint64_t mar1 = Micros("2024-03-01T00:00:05Z");
  const uint64_t mar2 = Micros("2024-03-02T08:00:00Z");
  InAuditor([&] {
    buffer.Init({write, &dispatcher});
    put(feb27);
    put(feb29);
    put(mar1);
    clock.Advance(std::chrono::seconds(5));
    dispatcher.Advance();
    put(mar2);
    buffer.Stop();
  });

  const auto timesFrom = [&](uint64_t from) {
    std::vector<uint64_t> times;
    LogDirCrawler(fileSystem, root).Crawl({from, ~uint64_t{0}}, [&](const Path& path) {
      const FileHandle handle = AwaitOpen(fileSystem, path);
      AwaitReadFileLines(fileSystem, handle, 4096, [&](std::string_view line) {
        const uint64_t time = AuditJson::FromJson(line).timestamp;
        if (time >= from) {
          times.push_back(time);
        }
        return true;
      });
      AwaitClose(fileSystem, handle);
      return true;
    });
    return times;
  };
  EXPECT_EQ(timesFrom(Micros("2024-03-01T00:00:00Z")), (std::vector<uint64_t>{mar1, mar2}));
  EXPECT_EQ(timesFrom(Micros("2024-02-29T00:00:00Z")), (std::vector<uint64_t>{feb29, mar1, mar2}));
  EXPECT_EQ(timesFrom(0), (std::vector<uint64_t>{feb27, feb29, mar1, mar2}));
}

}  // namespace

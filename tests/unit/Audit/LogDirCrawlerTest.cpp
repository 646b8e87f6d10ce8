// The crawler over node log directories made through the started
// file-system actor of a real client: a table of start times over a tree
// with a year change, a missing month and a file left open; empty and
// missing directories; names that do not read, where the walk probes or
// reaches them; the callback's stop; a second client's crawl after sync.
#include "Audit/Stores/File/Helpers/Log/LogDirCrawler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AuditFsChain.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/LocalTime.h"
#include "ThrownBy.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::FsClient;
using audit_test::Path;
using Names = std::vector<std::string>;

// Lays out trees of empty log files through the file-system actor, crawls them from a given start
// time and compares the paths handed out, in order, with a list. The files hold no records, so
// their names and directories alone decide where a crawl starts. MakeLogTree must run before
// Crawl, and a second client sees the tree after a sync. Micros turns an ISO time into the
// microseconds that a query takes, with extra added for times inside a second.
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
    // The root is made on its own, so it exists even when the list of files is empty.
    AwaitCreateDirectories(client.Actor(), root);
    for (const std::string& file : files) {
      const Path path = root / file;
      // Files of one month share a parent, so this call must accept a directory that is already
      // there: kTree has two files in 2023/06.
      AwaitCreateDirectories(client.Actor(), path.parent_path());
      // AwaitCreate returns an open handle, which is closed at once; the file stays empty and its
      // name carries the start time.
      AwaitClose(client.Actor(), AwaitCreate(client.Actor(), path));
    }
  }

  /// The files the crawl hands out, relative to the root; the callback stops
  /// after `stopAfter` files when it is not 0.
  Names Crawl(const ActorRef& fileSystem, const Path& root, uint64_t from, bool inAuditor, size_t stopAfter = 0) {
    Names seen;
    const LogDirCrawler crawler(fileSystem, root);
    const auto run = [&] {
      // The upper bound is the largest 64-bit value, so the start of the range alone shapes the
      // result.
      crawler.Crawl(AuditQuery{from, ~uint64_t{0}}, [&](const Path& path) {
        seen.push_back(path.lexically_relative(root).generic_string());
        // The file is counted before the test, so a stopAfter of 1 records one file and then
        // returns false.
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

  // The tail of kTree from the given index: From(0) is the whole tree, and From(5) is just the
  // file still open.
  static Names From(size_t first) { return Names(kTree.begin() + static_cast<ptrdiff_t>(first), kTree.end()); }
};

// A file covers the time from its name up to the next file, so a start between two files has to
// include the earlier one. For 15 June 2023 the crawl begins with the file of 10 June, and a start
// older than the whole tree begins at the first file.
TEST_F(LogDirCrawlerTest, TheWalkStartsAtTheLastFileThatBeganAtOrBeforeTheStart) {
  const Path root = ".orvik_audit/7";
  MakeLogTree(fs_.First(), root, kTree);
  struct Case {
    const char* what;
    uint64_t from;
    Names files;
  };
  // Where the start's month has no directory, the crawl goes back to the last file before it:
  // September 2023 begins with 20 June, and February 2024 with 15 January. Where the month has a
  // directory, it begins inside that month: 1 March 2024 starts at the file of 5 March and does
  // not go back to January.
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
    // Even rows crawl from the test's thread and odd rows from inside the auditor, so inserting a
    // row swaps the side for those after it.
    EXPECT_EQ(Crawl(FileSystemOf(), root, cases[i].from, i % 2 == 1), cases[i].files) << cases[i].what;
  }
  // One false ends every level.
  EXPECT_EQ(Crawl(FileSystemOf(), root, 0, true, 1), Names{kTree[0]});
  // The third file is the one of December 2023, so the stop comes after a change of month and must
  // also keep the walk out of 2024.
  EXPECT_EQ(Crawl(FileSystemOf(), root, Micros("2023-06-15T00:00:00Z"), false, 3),
            Names(kTree.begin(), kTree.begin() + 3));

  // The sync has to come first, since the second client reads a tree that the first one made.
  fs_.Sync(fs_.First(), fs_.Second());
  EXPECT_EQ(Crawl(fs_.Second().Actor(), root, Micros("2023-12-31T23:59:59Z", 999999), false), From(2));
}

// Node 8 has no years, node 404 has no directory, and node 9 has an empty year and a year with an
// empty month. A crawl ends normally in each case, without a callback and without an exception.
TEST_F(LogDirCrawlerTest, EmptyAndMissingDirectoriesCallNothing) {
  MakeDirs(fs_.First(), {"/.orvik_audit", "/.orvik_audit/8", "/.orvik_audit/9", "/.orvik_audit/9/2024",
                         "/.orvik_audit/9/2025", "/.orvik_audit/9/2025/01"});
  for (const bool inAuditor : {false, true}) {
    EXPECT_TRUE(Crawl(FileSystemOf(), ".orvik_audit/8", 0, inAuditor).empty());
    EXPECT_TRUE(Crawl(FileSystemOf(), ".orvik_audit/404", 0, inAuditor).empty());
    EXPECT_TRUE(Crawl(FileSystemOf(), ".orvik_audit/9", 0, inAuditor).empty());
  }
}

// The search for the start reads some of the names in a directory, not all of them. With two
// years, "notes" is read during the search and the crawl fails before handing out a file; with
// four, the three good years are delivered first and the error comes when the walk gets there.
// File names outside the search are not read, so readme.txt can reach the callback, and a consumer
// must be ready for such a name.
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
    // Trees stay in the file system between cases, so each case gets its own root, from 10 to 14.
    // The second case expects "11" in its message, so the order of the rows matters.
    const Path root = ".orvik_audit/" + std::to_string(10 + i);
    MakeLogTree(fs_.First(), root, c.files);
    // Declared outside the crawl so that files handed out before an exception are kept and can be
    // compared below.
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

}  // namespace

// The closing of a log file left open by a node that ended without closing
// it, over the started file-system actors of real clients: which file of a
// node's tree is renamed (newest month only, greatest name first, foreign
// names warned of and passed over), and a writer that stopped in the middle
// of its file: the next start closes the file with every line that reached
// the kelsum, and another client reads them.
#include "Audit/Stores/File/StaleActiveLogFileRenamer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AuditFsChain.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Common/Logging/Logger.h"
#include "LogCapture.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::FsClient;
using audit_test::Path;
using Names = std::vector<std::string>;

constexpr char kLogger[] = "AuditorFileStore";

class StaleActiveLogFileRenamerTest : public AuditFsChainTest {
 protected:
  void MakeFiles(FsClient& client, const Path& root, const Names& files) {
    AwaitCreateDirectories(client.Actor(), root);
    for (const std::string& file : files) {
      const Path path = root / file;
      AwaitCreateDirectories(client.Actor(), path.parent_path());
      AwaitClose(client.Actor(), AwaitCreate(client.Actor(), path));
    }
  }

  /// Every file below the root, relative to it.
  std::set<std::string> FilesBelow(const ActorRef& fileSystem, const Path& root, const Path& dir = "") {
    std::set<std::string> files;
    for (const FsEntry& entry : AwaitReadDir(fileSystem, root / dir)) {
      if (entry.type == FsEntry::Type::Dir) {
        files.merge(FilesBelow(fileSystem, root, dir / entry.name));
      } else {
        files.insert((dir / entry.name).generic_string());
      }
    }
    return files;
  }
};

TEST_F(StaleActiveLogFileRenamerTest, OnlyTheGreatestOpenFileOfTheNewestMonthIsClosed) {
  struct Case {
    const char* what;
    Names before;
    Names after;
    std::string renamed;  // the file the info line names; empty: no rename
    bool warned;
  };
  const std::vector<Case> cases = {
      {"the newest file open",
       {"2024/03/2024-03-01T00.00.00Z.log", "2024/03/2024-03-05T14.07.09Z.log.active"},
       {"2024/03/2024-03-01T00.00.00Z.log", "2024/03/2024-03-05T14.07.09Z.log"},
       "2024/03/2024-03-05T14.07.09Z.log.active",
       false},
      {"two open files: the greater name",
       {"2024/03/2024-03-01T00.00.00Z.log.active", "2024/03/2024-03-05T14.07.09Z.log.active"},
       {"2024/03/2024-03-01T00.00.00Z.log.active", "2024/03/2024-03-05T14.07.09Z.log"},
       "2024/03/2024-03-05T14.07.09Z.log.active",
       false},
      {"open only in an older month",
       {"2024/02/2024-02-01T00.00.00Z.log.active", "2024/03/2024-03-01T00.00.00Z.log"},
       {"2024/02/2024-02-01T00.00.00Z.log.active", "2024/03/2024-03-01T00.00.00Z.log"},
       "",
       false},
      {"open only in an older year",
       {"2023/12/2023-12-31T23.59.59Z.log.active", "2024/01/2024-01-01T00.00.00Z.log"},
       {"2023/12/2023-12-31T23.59.59Z.log.active", "2024/01/2024-01-01T00.00.00Z.log"},
       "",
       false},
      {"a foreign name first is passed over",
       {"2024/03/junk.active", "2024/03/2024-03-05T14.07.09Z.log.active"},
       {"2024/03/junk.active", "2024/03/2024-03-05T14.07.09Z.log"},
       "2024/03/2024-03-05T14.07.09Z.log.active",
       true},
      {"nothing open", {"2024/03/2024-03-01T00.00.00Z.log"}, {"2024/03/2024-03-01T00.00.00Z.log"}, "", false},
  };
  const Logger logger(kLogger);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Path root = ".orvik_audit/" + std::to_string(10 + i);
    MakeFiles(fs_.First(), root, c.before);
    LogCapture store(kLogger);
    LogCapture rootLog("");
    InAuditor([&] { StaleActiveLogFileRenamer::CleanUp(&logger, FileSystemOf(), root); });
    const std::set<std::string> after(c.after.begin(), c.after.end());
    EXPECT_EQ(FilesBelow(FileSystemOf(), root), after) << c.what;
    if (c.renamed.empty()) {
      EXPECT_EQ(store.Count("Renamed stale audit log file: "), 0) << c.what << ": " << store.Joined();
    } else {
      EXPECT_EQ(store.Count(6, "Renamed stale audit log file: \"" + (root / c.renamed).string() + "\""), 1)
          << c.what << ": " << store.Joined();
    }
    EXPECT_EQ(rootLog.Count(4, "Invalid audit log file encountered: \"" + (root / "2024/03/junk.active").string()),
              c.warned ? 1 : 0)
        << c.what << ": " << rootLog.Joined();
  }
}

TEST_F(StaleActiveLogFileRenamerTest, ANodeThatNeverAuditedHasNothingToClose) {
  LogCapture store(kLogger);
  const Logger logger(kLogger);
  StaleActiveLogFileRenamer::CleanUp(&logger, FileSystemOf(), ".orvik_audit/7");
  InAuditor([&] { StaleActiveLogFileRenamer::CleanUp(&logger, FileSystemOf(), ".orvik_audit/7"); });
  EXPECT_FALSE(AwaitDirExists(FileSystemOf(), ".orvik_audit"));
  EXPECT_EQ(store.Lines().size(), 0U) << store.Joined();
}

TEST_F(StaleActiveLogFileRenamerTest, AWriterStoppedMidFileHasItClosedAtTheNextStartWithEveryLineItWrote) {
  // The writer's node: its open file got whole lines and then half a line
  // when it stopped; what it wrote had reached the kelsum, its handle was
  // never closed and the file never renamed.
  FsClient& writer = fs_.First();
  MakeAuditDir(writer);
  const Path root = ".orvik_audit/1";
  MakeFiles(writer, root, {"2024/03/2024-03-01T00.00.00Z.log"});
  const Path open = root / "2024/03/2024-03-05T14.07.09Z.log.active";
  const FileHandle handle = AwaitCreate(writer.Actor(), open);
  const Names lines = {R"({"action":"FileCreate","n":1})", R"({"action":"FileRead","n":2})",
                       R"({"action":"Move","n":3})"};
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  writer.Write(handle, 0, text);
  writer.Write(handle, text.size(), R"({"action":"FileDel)");
  writer.FlushAll();

  // The next start of the node, on a fresh local directory: it knows only
  // what the hub and the bucket hold.
  FsClient& restarted = fs_.Second();
  fs_.Sync(writer, restarted);
  LogCapture store(kLogger);
  const Logger logger(kLogger);
  StaleActiveLogFileRenamer::CleanUp(&logger, restarted.Actor(), root);
  EXPECT_EQ(store.Count(6, "Renamed stale audit log file: \"" + open.string() + "\""), 1) << store.Joined();
  // Closed once: a second start finds nothing open.
  StaleActiveLogFileRenamer::CleanUp(&logger, restarted.Actor(), root);
  EXPECT_EQ(store.Count("Renamed stale audit log file: "), 1) << store.Joined();
  EXPECT_EQ(FilesBelow(restarted.Actor(), root),
            (std::set<std::string>{"2024/03/2024-03-01T00.00.00Z.log", "2024/03/2024-03-05T14.07.09Z.log"}));

  // Another client reads the closed file: every whole line, not the cut one.
  FsClient& reader = fs_.AddClient();
  fs_.Sync(restarted, reader);
  const FileHandle closed = AwaitOpen(reader.Actor(), root / "2024/03/2024-03-05T14.07.09Z.log");
  Names read;
  AwaitReadFileLines(reader.Actor(), closed, 7, [&](std::string_view line) {
    read.emplace_back(line);
    return true;
  });
  AwaitClose(reader.Actor(), closed);
  EXPECT_EQ(read, lines);
  EXPECT_FALSE(AwaitFileExists(reader.Actor(), open));
}

}  // namespace

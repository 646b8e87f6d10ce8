// The awaited file-system helpers over the started file-system actor of a
// real client: each call from inside the auditor's resumable actor and from
// a plain thread, the sorted listings, the top-down creation of directory
// paths with its failure log, and a second client seeing what they made.
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "AuditFsChain.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::Path;

std::vector<std::string> NamesOf(const std::vector<FsEntry>& entries) {
  std::vector<std::string> names;
  for (const FsEntry& entry : entries) {
    names.push_back(entry.name);
  }
  return names;
}

class AwaitHelpersTest : public AuditFsChainTest {
 protected:
  /// Runs the check once on the test's thread and once inside the auditor.
  void BothWays(const std::function<void(const std::string& where)>& check) {
    check("thread");
    InAuditor([&] { check("auditor"); });
  }
};

TEST_F(AwaitHelpersTest, SortedListingsOrderNamesAsBytes) {
  auto& first = fs_.First();
  MakeDirs(first, {"/sort", "/sort/9", "/empty"});
  first.WriteFile("/sort/10", "ten");
  first.WriteFile("/sort/09", "nine");
  const ActorRef fileSystem = FileSystemOf();
  BothWays([&](const std::string& where) {
    EXPECT_EQ(NamesOf(AwaitReadDirSorted(fileSystem, "/sort", ReadDirOrder::Ascending)),
              (std::vector<std::string>{"09", "10", "9"}))
        << where;
    EXPECT_EQ(NamesOf(AwaitReadDirSorted(fileSystem, "/sort", ReadDirOrder::Descending)),
              (std::vector<std::string>{"9", "10", "09"}))
        << where;
    EXPECT_TRUE(AwaitReadDirSorted(fileSystem, "/empty", ReadDirOrder::Descending).empty()) << where;
    EXPECT_EQ(AwaitReadDir(fileSystem, "/sort").size(), 3U) << where;
  });
}

TEST_F(AwaitHelpersTest, CreatingDirectoriesMakesWhatIsMissingFromTheTopAndASecondClientSeesIt) {
  struct Case {
    std::vector<std::string> existing;
    Path path;
  };
  // Each case in a tree of its own; the helper fails if it creates an
  // existing level or a level before its parent.
  const std::vector<Case> cases = {
      {{"/t0", "/t0/a", "/t0/a/b"}, "/t0/a/b"},                          // all there: nothing created
      {{"/t1"}, "/t1/a/b"},                                              // the last two missing
      {{}, "/t2/a/b/c"},                                                 // nothing there
      {{"/t3", "/t3/a"}, "t3/a/b"},                                      // relative to the root
      {{".orvik_audit"}, ".orvik_audit/bundles_20k/1-20000/7/2024/01"},  // a node's month directory
  };
  auto& first = fs_.First();
  const ActorRef fileSystem = FileSystemOf();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    MakeDirs(first, c.existing);
    std::vector<FileId> before;
    for (const std::string& existing : c.existing) {
      before.push_back(AwaitGetFileId(fileSystem, existing));
    }
    if (i % 2 == 0) {
      AwaitCreateDirectories(fileSystem, c.path);
    } else {
      InAuditor([&] { AwaitCreateDirectories(fileSystem, c.path); });
    }
    EXPECT_TRUE(AwaitDirExists(fileSystem, c.path)) << c.path;
    for (size_t k = 0; k < c.existing.size(); ++k) {
      EXPECT_EQ(AwaitGetFileId(fileSystem, c.existing[k]), before[k]) << c.existing[k];
    }
  }
  fs_.Sync(first, fs_.Second());
  const ActorRef second = fs_.Second().Actor();
  for (const Case& c : cases) {
    EXPECT_TRUE(AwaitDirExists(second, c.path)) << c.path;
  }
  EXPECT_EQ(NamesOf(AwaitReadDirSorted(second, "/t2/a", ReadDirOrder::Ascending)), std::vector<std::string>{"b"});
}

TEST_F(AwaitHelpersTest, AFailedCreationIsLoggedAndRethrownUnchanged) {
  auto& first = fs_.First();
  MakeDirs(first, {"/top"});
  first.WriteFile("/top/file", "x");
  const ActorRef fileSystem = FileSystemOf();

  // What the actor itself throws for a directory where a file is.
  std::string directType;
  std::string directText;
  try {
    first.Close(first.CreateDir("/top/file"));
    FAIL() << "A directory was created over a file";
  } catch (const std::exception& error) {
    directType = typeid(error).name();
    directText = GetOriginalExceptionMessage(error);
  }

  for (const bool inAuditor : {false, true}) {
    LogCapture root("");
    const auto run = [&] { AwaitCreateDirectories(fileSystem, "/top/file/below"); };
    try {
      if (inAuditor) {
        InAuditor(run);
      } else {
        run();
      }
      FAIL() << "The creation went through";
    } catch (const std::exception& error) {
      EXPECT_EQ(typeid(error).name(), directType);
      EXPECT_EQ(GetOriginalExceptionMessage(error), directText);
    }
    EXPECT_EQ(root.Count(1, "Failed to create directory \"/top/file\": "), 1) << root.Joined();
    EXPECT_FALSE(AwaitDirExists(fileSystem, "/top/file/below"));
  }
}

TEST_F(AwaitHelpersTest, FilesAreCreatedOpenedMovedAndLookedUp) {
  MakeDirs(fs_.First(), {"/logs"});
  const ActorRef fileSystem = FileSystemOf();
  BothWays([&](const std::string& where) {
    const Path open = "/logs/" + where + ".log.active";
    const Path closed = "/logs/" + where + ".log";
    const FileHandle created = AwaitCreate(fileSystem, open);
    AwaitClose(fileSystem, created);
    EXPECT_TRUE(AwaitFileExists(fileSystem, open)) << where;
    EXPECT_FALSE(AwaitDirExists(fileSystem, open)) << where;
    EXPECT_TRUE(AwaitDirExists(fileSystem, "/logs")) << where;
    EXPECT_FALSE(AwaitFileExists(fileSystem, "/logs")) << where;
    EXPECT_EQ(AwaitGetFileId(fileSystem, open), created.fileId) << where;
    EXPECT_EQ(AwaitGetEntry(fileSystem, open).name, open.filename().string()) << where;

    AwaitMove(fileSystem, open, closed, false);
    EXPECT_FALSE(AwaitFileExists(fileSystem, open)) << where;
    EXPECT_EQ(AwaitGetFileId(fileSystem, closed), created.fileId) << where;
    const FileHandle opened = AwaitOpen(fileSystem, closed);
    EXPECT_EQ(opened.fileId, created.fileId) << where;
    AwaitClose(fileSystem, opened);

    EXPECT_TRUE(ThrownBy<InvalidPathException>([&] { AwaitGetEntry(fileSystem, "/logs/none"); }).thrown) << where;
    EXPECT_TRUE(ThrownBy<InvalidPathException>([&] { AwaitOpen(fileSystem, "/logs/none"); }).thrown) << where;
  });
}

// Awaiting, not blocking: while a helper waits for the file-system actor,
// the auditor serves its next call. The gate holds the auditor until both
// calls are queued, so the second is ahead of every answer.
TEST_F(AwaitHelpersTest, InsideTheAuditorAHelperFreesTheActorUntilTheAnswerComes) {
  auto& first = fs_.First();
  MakeDirs(first, {"/logs"});
  first.WriteFile("/logs/a.log", "line\n");
  const ActorRef fileSystem = FileSystemOf();
  const std::vector<std::pair<std::string, std::function<void()>>> helpers = {
      {"AwaitDirExists", [&] { AwaitDirExists(fileSystem, "/logs"); }},
      {"AwaitFileExists", [&] { AwaitFileExists(fileSystem, "/logs/a.log"); }},
      {"AwaitGetEntry", [&] { AwaitGetEntry(fileSystem, "/logs"); }},
      {"AwaitReadDirSorted", [&] { AwaitReadDirSorted(fileSystem, "/logs", ReadDirOrder::Descending); }},
      {"AwaitOpen", [&] { AwaitClose(fileSystem, AwaitOpen(fileSystem, "/logs/a.log")); }},
      {"AwaitCreateDirectories", [&] { AwaitCreateDirectories(fileSystem, "/logs/new/deeper"); }},
  };
  for (const auto& entry : helpers) {
    // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
    // capture a structured binding.
    const auto& name = entry.first;
    const auto& helper = entry.second;
    std::vector<std::string> order;  // the auditor's calls only
    std::promise<void> open;
    std::promise<void> done;
    resumable_test::RunIn(auditor_,
                          [gate = open.get_future().share()](resumable_test::ResumableTestActor&) { gate.wait(); });
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) {
      helper();
      order.push_back("helper answered");
      done.set_value();
    });
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) { order.push_back("next call"); });
    open.set_value();
    done.get_future().get();
    InAuditor([] {});  // after every call queued before it
    EXPECT_EQ(order, (std::vector<std::string>{"next call", "helper answered"})) << name;
  }
}

}  // namespace

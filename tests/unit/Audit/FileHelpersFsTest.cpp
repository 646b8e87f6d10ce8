// The file helpers that go through the started file-system actor of a real
// client: a log file read in chunks of many sizes and cut into lines, and
// the walk down the newest branch of a tree; from the test's thread and from
// inside the auditor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AuditFsChain.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::Path;
using Names = std::vector<std::string>;

class FileHelpersFsTest : public AuditFsChainTest {
 protected:
  template <typename F>
  auto Run(bool inAuditor, F&& function) {
    return inAuditor ? InAuditor(function) : function();
  }
};

TEST_F(FileHelpersFsTest, AFileIsReadWholeInChunksOfAnySize) {
  // Over three blocks, with a pattern that shows misplaced bytes.
  std::string content;
  for (size_t i = 0; content.size() < 2 * fs_test::kBlockSize + 5000; ++i) {
    content += std::to_string(i) + ",";
  }
  fs_.First().WriteFile("/data", content);
  fs_.First().WriteFile("/empty", "");
  const ActorRef fileSystem = FileSystemOf();
  const std::vector<uint64_t> sizes = {1000, 4096, fs_test::kBlockSize, fs_test::kBlockSize + 1,
                                       3 * fs_test::kBlockSize};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto read = [&] {
      const FileHandle handle = AwaitOpen(fileSystem, "/data");
      std::string bytes;
      int calls = 0;
      AwaitReadFileChunks(fileSystem, handle, sizes[i], [&](MemRange chunk) {
        EXPECT_LE(chunk.Size(), sizes[i]);
        bytes.append(chunk.Data(), chunk.Size());
        ++calls;
        return true;
      });
      AwaitClose(fileSystem, handle);
      return std::make_pair(bytes, calls);
    };
    const auto [bytes, calls] = Run(i % 2 == 1, read);
    EXPECT_EQ(bytes, content) << sizes[i];
    EXPECT_GE(calls, static_cast<int>((content.size() + sizes[i] - 1) / sizes[i])) << sizes[i];
  }
  // An exact multiple of the chunk size ends with the read of 0 bytes, and a
  // false stops at once.
  const FileHandle handle = AwaitOpen(fileSystem, "/data");
  int calls = 0;
  AwaitReadFileChunks(fileSystem, handle, 10, [&](MemRange) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  AwaitClose(fileSystem, handle);
  const FileHandle empty = AwaitOpen(fileSystem, "/empty");
  AwaitReadFileChunks(fileSystem, empty, 10, [&](MemRange) { return ++calls > 0; });
  EXPECT_EQ(calls, 3);
  AwaitClose(fileSystem, empty);
}

TEST_F(FileHelpersFsTest, LinesSpanChunksAndACutLastLineIsNotDelivered) {
  const std::string longLine(3 * fs_test::kBlockSize / 2, 'x');
  fs_.First().WriteFile("/log", "first\n\n" + longLine + "\nthird\ncut sh");
  fs_.First().WriteFile("/whole", "one\ntwo\n");
  const ActorRef fileSystem = FileSystemOf();
  const auto lines = [&](const Path& path, unsigned long chunk, size_t stopAfter, bool inAuditor) {
    return Run(inAuditor, [&] {
      const FileHandle handle = AwaitOpen(fileSystem, path);
      Names seen;
      AwaitReadFileLines(fileSystem, handle, chunk, [&](std::string_view line) {
        seen.emplace_back(line);
        return stopAfter == 0 || seen.size() < stopAfter;
      });
      AwaitClose(fileSystem, handle);
      return seen;
    });
  };
  for (const unsigned long chunk : {1UL, 2UL, 5UL, 4096UL, 100000UL}) {
    EXPECT_EQ(lines("/log", chunk, 0, chunk % 2 == 0), (Names{"first", "", longLine, "third"})) << chunk;
    EXPECT_EQ(lines("/whole", chunk, 0, chunk % 2 == 1), (Names{"one", "two"})) << chunk;
  }
  EXPECT_EQ(lines("/log", 4096, 1, true), Names{"first"});
}

TEST_F(FileHelpersFsTest, TheNewestBranchOffersTheFilesBeforeEachLevelsFirstSubdirectory) {
  auto& first = fs_.First();
  // Descending: z.txt (a file), then b (entered); a.txt and a/ never seen.
  // In b the files y and x sort before c; in c the directory d comes first,
  // so c's file a is never offered; in d the files come before e, which is
  // empty and ends the walk.
  MakeDirs(first, {"/tree", "/tree/b", "/tree/a", "/tree/b/c", "/tree/b/c/d", "/tree/b/c/d/e"});
  for (const char* file : {"/tree/z.txt", "/tree/a.txt", "/tree/b/y", "/tree/b/x", "/tree/a/w", "/tree/b/c/a",
                           "/tree/b/c/d/f2", "/tree/b/c/d/f1"}) {
    first.WriteFile(file, "");
  }
  const ActorRef fileSystem = FileSystemOf();
  struct Case {
    std::string stopAt;  // the file the callback answers true for; empty: none
    bool result;
    Names offered;
  };
  const std::vector<Case> cases = {
      {"", false, {"tree/z.txt", "tree/b/y", "tree/b/x", "tree/b/c/d/f2", "tree/b/c/d/f1"}},
      {"tree/b/y", true, {"tree/z.txt", "tree/b/y"}},
  };
  for (const bool inAuditor : {false, true}) {
    for (const Case& c : cases) {
      Names offered;
      const bool result = Run(inAuditor, [&] {
        return AwaitVisitNewestBranch(fileSystem, "tree", [&](const Path& path) {
          offered.push_back(path.generic_string());
          return path.generic_string() == c.stopAt;
        });
      });
      EXPECT_EQ(result, c.result) << c.stopAt;
      EXPECT_EQ(offered, c.offered) << c.stopAt;
    }
  }
  EXPECT_FALSE(AwaitVisitNewestBranch(fileSystem, "missing", [](const Path&) { return true; }));
}

}  // namespace

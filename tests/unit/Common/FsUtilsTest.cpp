/*
 * Checks the path helpers of FsUtils, the removal of files with retries, and RootedPath, which
 * keeps a root and a relative directory apart and joins them on request. The helper tests are
 * tables of pure string cases that touch no disk. The removal tests work in a temporary directory
 * and read the warnings back from a captured log that outlives a single test, so the fixture
 * empties it first. They also set the root log level, which decides whether a warning can be seen
 * at all.
 */
#include "Common/FileSystem/FsUtils.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <Poco/Path.h>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/RootedPath.h"

namespace {

namespace fs = boost::filesystem;
using Path = FsUtils::Path;

// ---- Path predicates and transformations -------------------------------------

TEST(FsUtilsTest, IsRootPathOnlyForEmptyAndSingleSlash) {
  // Only the two exact spellings count. "//" is not a root here, although NormalizePath below
  // reduces it to the empty path.
  const struct {
    const char* path;
    bool root;
  } cases[] = {
      {"", true}, {"/", true}, {"//", false}, {".", false}, {"/a", false}, {"a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FsUtils::IsRootPath(Path(c.path)), c.root) << c.path;
  }
}

TEST(FsUtilsTest, NormalizePathGivesRelativeFormWithoutOuterSeparators) {
  // The result is empty where nothing remains, as for "a/..", and not "."; a leading ".." has no
  // parent to cancel and stays.
  const struct {
    const char* path;
    const char* normal;
  } cases[] = {
      {"", ""},         {"/", ""},          {".", ""},           {"/./", ""}, {"//", ""},          {"a/b/", "a/b"},
      {"/a/b", "a/b"},  {"/a/./b/", "a/b"}, {"a/b/../c", "a/c"}, {"a", "a"},  {"/a//b///", "a/b"}, {"a/..", ""},
      {"../a", "../a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FsUtils::NormalizePath(Path(c.path)).string(), c.normal) << c.path;
  }
}

TEST(FsUtilsTest, JoinPathsPutsOneSeparatorBetween) {
  // A separator is added only when both parts are non-empty and neither supplies one. None is ever
  // taken away, so "a/" and "/b" give "a//b", and an empty first part leaves the second as it is.
  const struct {
    const char* first;
    const char* second;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},          {"", "b", "b"},   {"a", "", "a"},
      {"", "", ""},      {"/", "a", "/a"},   {"/x/y", "z/w", "/x/y/z/w"}, {"", "/b", "/b"}, {"a/", "/b", "a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FsUtils::JoinPaths(Path(c.first), Path(c.second)).string(), c.joined) << c.first << " + " << c.second;
  }
}

TEST(FsUtilsTest, IsSubPathMatchesRootElementsIgnoringCase) {
  // Whole elements are compared, not characters, so "/mnt/kelvin" is not below "/mnt/kel". A
  // trailing separator on the root makes no difference, an empty root matches, and a relative root
  // does not match an absolute path.
  const struct {
    const char* root;
    const char* path;
    bool sub;
    const char* rest;
  } cases[] = {
      {"/mnt/Kel", "/MNT/kel/x/y", true, "x/y"},
      {"/mnt/kel/", "/mnt/kel", true, ""},
      {"/mnt/kel", "/mnt/kel", true, ""},
      {"/mnt/kel", "/mnt/kelvin", false, ""},
      {"/mnt/kel", "/mnt", false, ""},
      {"/mnt/kel", "/opt/kel/x", false, ""},
      {"/", "/a/b", true, "a/b"},
      {"", "a/b", true, "a/b"},
      {"mnt", "/mnt/a", false, ""},
      // Letters beyond ASCII fold as the path resolver folds them.
      {"\xC3\xA4rger", "\xC3\x84rger/in.txt", true, "in.txt"},
      {"\xD0\xB4ocs", "\xD0\x94ocs/a/b", true, "a/b"},
      {"\xD0\x94OCS", "\xD0\xB4ocs", true, ""},
      {"\xC3\xA4rger", "arger/in.txt", false, ""},
  };
  for (const auto& c : cases) {
    // The preset value shows both errors: a write on a mismatch, and a missing write when the rest
    // should be empty.
    Path rest("untouched");
    EXPECT_EQ(FsUtils::IsSubPath(Path(c.root), Path(c.path), &rest), c.sub) << c.root << " / " << c.path;
    if (c.sub) {
      EXPECT_EQ(rest.string(), c.rest) << c.root << " / " << c.path;
    } else {
      EXPECT_EQ(rest.string(), "untouched") << c.root << " / " << c.path;
    }
    // The output pointer may be left out when only the answer matters.
    EXPECT_EQ(FsUtils::IsSubPath(Path(c.root), Path(c.path)), c.sub);
  }
}

TEST(FsUtilsTest, StripRootPointReturnsTheRestOrThrows) {
  // Case is ignored for the match only; the rest comes back as it was spelled.
  EXPECT_EQ(FsUtils::StripRootPoint("/mnt/kel", Path("/mnt/KEL/docs/a.txt")).string(), "docs/a.txt");
  EXPECT_EQ(FsUtils::StripRootPoint("/mnt/kel", Path("/mnt/kel")).string(), "");
  // An empty root returns the path itself, whatever it is.
  for (const char* path : {"/x/../y/", "", "relative/p", "//"}) {
    // The path is not normalised in this case: dots, doubled and trailing separators all stay.
    EXPECT_EQ(FsUtils::StripRootPoint("", Path(path)).string(), path);
  }
  try {
    FsUtils::StripRootPoint("/mnt/kel", Path("/mnt/other/a"));
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid argument");
    const auto& wrapper = dynamic_cast<const ExceptionWrapperBase&>(e);
    // The recorded place is the one inside the helper, not the caller. Only the end is compared,
    // since the front of the path depends on the build.
    EXPECT_THAT(wrapper.File(), ::testing::EndsWith("Common/FileSystem/FsUtils.cpp"));
  }
}

TEST(FsUtilsTest, GetPathPrefixesListsAncestorsShortestFirst) {
  // For an absolute path "/" is a prefix of its own, so "/a/b" gives three entries; the path
  // itself is the last one.
  const struct {
    const char* path;
    std::vector<std::string> prefixes;
  } cases[] = {
      {"/a/b", {"/", "/a", "/a/b"}},
      {"a/b/c", {"a", "a/b", "a/b/c"}},
      {"", {}},
      {"/", {"/"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Path& p : FsUtils::GetPathPrefixes(Path(c.path))) {
      got.push_back(p.string());
    }
    EXPECT_EQ(got, c.prefixes) << c.path;
  }
}

// ---- RemoveWithRetries --------------------------------------------------------

class RemoveWithRetriesTest : public ::testing::Test {
 protected:
  RemoveWithRetriesTest() : dir_(temp_.Path()), log_(CapturedLog::Instance()) {
    // Flush before Clear, so that lines still on their way from an earlier test are dropped too
    // and not counted in this one.
    log_.Flush();
    log_.Clear();
  }

  // The stream is a temporary, closed at the end of the statement, so the content is written
  // before the test goes on.
  static void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path.string()) << content;
  }

  // A path that the file system refuses to look at (a name longer than any
  // file system allows), so that every removal attempt fails, even for root.
  // Its existing parent's name needs escaping in the log line.
  fs::path UnremovablePath() const {
    // Runs on each call, which is harmless: an existing directory is not an error for
    // create_directories.
    fs::create_directories(dir_ / "a&b\"c");
    return dir_ / "a&b\"c" / std::string(300, 'x');
  }

  std::vector<CapturedLog::Line> WarningLines() { return log_.FlushMatching("Cannot delete path: "); }

  // Must stay ahead of dir_, which is initialised from it; members are set up in the order of
  // declaration.
  TempDir temp_;
  fs::path dir_;
  CapturedLog& log_;
};

TEST_F(RemoveWithRetriesTest, RemovesATreeOfFilesAndDirectories) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "a" / "b");
  fs::create_directories(tree / "empty");
  WriteFile(tree / "top.txt", "top");
  WriteFile(tree / "a" / "b" / "deep.bin", std::string(4096, '\0'));
  // The link leads up to the directory that holds the tree, so following it would delete things
  // outside the tree.
  fs::create_symlink(dir_, tree / "a" / "link-out");

  // The long pause costs nothing here, as it applies only between failed attempts.
  EXPECT_TRUE(RemoveWithRetries(tree, 5, 1000));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(dir_));  // the symlink was removed, not followed
  EXPECT_TRUE(WarningLines().empty());
}

TEST_F(RemoveWithRetriesTest, MissingPathAndSingleFileAreRemovedWithoutWarning) {
  // A missing path counts as success: what matters is that nothing is there afterwards.
  EXPECT_TRUE(RemoveWithRetries(dir_ / "never-existed", 0, 0));
  WriteFile(dir_ / "single", "x");
  EXPECT_TRUE(RemoveWithRetries(dir_ / "single", 0, 0));
  EXPECT_FALSE(fs::exists(dir_ / "single"));
  EXPECT_TRUE(WarningLines().empty());
}

TEST_F(RemoveWithRetriesTest, ZeroMaximumTriesOnceAndNeverSleeps) {
  // Level 6 lets the warnings, which have priority 4, through to the captured log.
  ScopedRootLevel level(6);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RemoveWithRetries(UnremovablePath(), 0, 20000));
  // A sleep after the only attempt would take the full 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const auto lines = WarningLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].Text(), ::testing::EndsWith("'. Current attempt: 0, max attempts: 0, "
                                                   "timeout between retries: 20000ms."));
}

TEST_F(RemoveWithRetriesTest, LogsEachFailedAttemptAsAWarning) {
  ScopedRootLevel level(6);
  // The maximum counts the retries after the first attempt: 2 gives attempts 0, 1 and 2, hence
  // three lines.
  EXPECT_FALSE(RemoveWithRetries(UnremovablePath(), 2, 1));
  const auto lines = WarningLines();
  ASSERT_EQ(lines.size(), 3u);
  // The path as Boost prints it: in double quotes, '"' and '&' escaped by '&'.
  std::string quoted = UnremovablePath().string();
  std::string escaped;
  // The directory a&b"c thus becomes a&&b&"c in the log line.
  for (char c : quoted) {
    if (c == '"' || c == '&') {
      escaped += '&';
    }
    escaped += c;
  }
  for (size_t attempt = 0; attempt < lines.size(); ++attempt) {
    EXPECT_EQ(lines[attempt].priority, 4);
    const std::string text = lines[attempt].Text();
    EXPECT_THAT(text, ::testing::StartsWith("Cannot delete path: \"" + escaped + "\", reason: '"));
    EXPECT_THAT(text, ::testing::EndsWith("'. Current attempt: " + std::to_string(attempt) +
                                          ", max attempts: 2, timeout between retries: 1ms."));
    EXPECT_THAT(text, ::testing::HasSubstr("too long"));  // the system's reason
  }
}

TEST_F(RemoveWithRetriesTest, FailuresAreNotLoggedWhenRootHidesWarnings) {
  // Priority 4 is above level 3, so the lines are dropped; the failure is still reported by the
  // return value.
  ScopedRootLevel level(3);
  EXPECT_FALSE(RemoveWithRetries(UnremovablePath(), 1, 1));
  EXPECT_TRUE(WarningLines().empty());
}

// ---- RootedPath -----------------------------------------------------------------

TEST(RootedPathTest, FullPathIsRootDirectoryFollowedByRelativeDirectories) {
  RootedPath rooted;
  rooted.SetRoot(Poco::Path("/var/lib/orvik"));  // no trailing separator: still a directory
  rooted.AppendDirectory("cache");
  // An empty name and "." add no element, so the joined path gets no doubled separator or dot.
  rooted.AppendDirectory("");
  rooted.AppendDirectory(".");
  rooted.AppendDirectory("data");
  EXPECT_EQ(rooted.GetFullPath().toString(Poco::Path::PATH_UNIX), "/var/lib/orvik/cache/data/");
  EXPECT_EQ(rooted.GetRelative().toString(Poco::Path::PATH_UNIX), "cache/data/");
  EXPECT_FALSE(rooted.GetRelative().isAbsolute());
}

TEST(RootedPathTest, DotDotRemovesTheLastDirectoryOrIsKept) {
  RootedPath rooted;
  rooted.SetRoot(Poco::Path("/r/"));
  rooted.AppendDirectory("a");
  rooted.AppendDirectory("b");
  rooted.AppendDirectory("..");
  EXPECT_EQ(rooted.GetFullPath().toString(Poco::Path::PATH_UNIX), "/r/a/");
  rooted.AppendDirectory("..");
  rooted.AppendDirectory("..");  // nothing left to remove: kept
  rooted.AppendDirectory("..");  // the last one is ".." itself: kept
  // The steps give "a/b", "a", nothing, "..", then "../..". If a second ".." cancelled the first,
  // two steps up would turn into none.
  EXPECT_EQ(rooted.GetRelative().toString(Poco::Path::PATH_UNIX), "../../");
}

TEST(RootedPathTest, RelativeRootIsResolvedAgainstWorkingDirectory) {
  RootedPath rooted;
  rooted.SetRoot(Poco::Path("some/dir/"));
  rooted.AppendDirectory("x");
  // Computed at run time, as the working directory depends on how the tests are started.
  const std::string expected = (fs::current_path() / "some" / "dir" / "x").string() + "/";
  EXPECT_EQ(rooted.GetFullPath().toString(Poco::Path::PATH_UNIX), expected);
  EXPECT_TRUE(rooted.GetFullPath().isAbsolute());
}

TEST(RootedPathTest, RelativePartIsACopy) {
  RootedPath rooted;
  rooted.SetRoot(Poco::Path("/r/"));
  rooted.AppendDirectory("a");
  Poco::Path relative = rooted.GetRelative();
  relative.pushDirectory("changed");
  EXPECT_EQ(rooted.GetFullPath().toString(Poco::Path::PATH_UNIX), "/r/a/");
}

TEST(RootedPathTest, CopiesAreIndependentValues) {
  RootedPath original;
  original.SetRoot(Poco::Path("/r/"));
  original.AppendDirectory("a");

  RootedPath copied(original);
  copied.AppendDirectory("b");
  RootedPath assigned;
  assigned = original;
  // Replacing the root keeps the directories already appended, so "a" is still there below
  // "/other".
  assigned.SetRoot(Poco::Path("/other/"));
  RootedPath moved(std::move(copied));

  // Checked after all the changes, so any state shared between the objects would show up here.
  EXPECT_EQ(original.GetFullPath().toString(Poco::Path::PATH_UNIX), "/r/a/");
  EXPECT_EQ(assigned.GetFullPath().toString(Poco::Path::PATH_UNIX), "/other/a/");
  EXPECT_EQ(moved.GetFullPath().toString(Poco::Path::PATH_UNIX), "/r/a/b/");
}

}  // namespace

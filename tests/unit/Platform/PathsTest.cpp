#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "MissingPrerequisite.h"
#include "Platform/Internal/HostFiles.h"
#include "Platform/PathUtils.h"
#include "Platform/Platform.h"
#include "PlatformTestSupport.h"
#include "ScopedEnvironment.h"

namespace {

using path = PlatformBase::path;

// Runs the test body with the current directory set to `directory`.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const path& directory) : saved_(boost::filesystem::current_path()) {
    boost::filesystem::current_path(directory);
  }
  ~CurrentDirectory() { boost::filesystem::current_path(saved_); }

 private:
  path saved_;
};

// -- Path texts ---------------------------------------------------------------------

TEST(PathTextTest, TrailingSeparators) {
  struct Case {
    const char* text;
    const char* stripped;
    bool trailing_slash;
  } const cases[] = {
      {"name//\\", "name", false}, {"///", "", true},       {"", "", false}, {"/a/b/", "/a/b", true},
      {"a\\", "a", false},         {"/a/b", "/a/b", false}, {"/", "", true}, {"a/\\/", "a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Platform::StripTrailingSeparators(c.text), c.stripped) << c.text;
    EXPECT_EQ(Platform::HasTrailingSeparator(c.text), c.trailing_slash) << c.text;
  }
}

TEST(PathTextTest, PathsAreEqualUpToTrailingSeparators) {
  EXPECT_TRUE(Platform::ArePathsEqual("/media/k", "/media/k/"));
  EXPECT_TRUE(Platform::ArePathsEqual("/", ""));
  EXPECT_FALSE(Platform::ArePathsEqual("/media/k", "/media/K"));
  EXPECT_FALSE(Platform::ArePathsEqual("/media/k", "/media/k2"));
}

TEST(PathTextTest, MakeAbsolutePath) {
  TempDir dir;
  CurrentDirectory cwd(dir.Path());
  const path current = boost::filesystem::current_path();
  EXPECT_EQ(Platform::MakeAbsolutePath("~/x"), path("~/x"));
  EXPECT_EQ(Platform::MakeAbsolutePath("name"), current / "name");
  EXPECT_EQ(Platform::MakeAbsolutePath("/abs/name"), path("/abs/name"));
  EXPECT_EQ(Platform::MakeAbsolutePath(""), path(""));
}

TEST(PathTextTest, CanonicalizePath) {
  TempDir dir;
  boost::filesystem::create_directories(dir.Path() / "real" / "inner");
  boost::filesystem::create_symlink(dir.Path() / "real", dir.Path() / "link");
  CurrentDirectory cwd(dir.Path());
  const path current = boost::filesystem::current_path();
  EXPECT_EQ(Platform::CanonicalizePath(""), path(""));
  EXPECT_EQ(Platform::CanonicalizePath("/"), path(""));
  EXPECT_EQ(Platform::CanonicalizePath("link/inner/../missing/x/"), current / "real/missing/x");
  EXPECT_EQ(Platform::CanonicalizePath("./real//"), current / "real");
  EXPECT_EQ(Platform::CanonicalizePath("/nonexistent/a/../b"), path("/nonexistent/b"));
}

TEST(PathTextTest, SubPathsCompareWholeElements) {
  struct Case {
    const char* base;
    const char* p;
    bool within;
    const char* rest;
  } const cases[] = {
      {"/media/k", "/media/k/dir/file", true, "dir/file"},
      {"/media/k", "/media/k", true, ""},
      {"/media/k/.", "/media/k/a", true, "a"},
      {"/media/k", "/media/kk/a", false, ""},
      {"/media/k", "/media", false, ""},
      {"/media/k", "/Media/k/a", false, ""},
      {"", "a/b", true, "a/b"},
  };
  for (const Case& c : cases) {
    path rest("untouched");
    EXPECT_EQ(Platform::IsSubPath(c.base, c.p, &rest), c.within) << c.base << " " << c.p;
    EXPECT_EQ(rest, path(c.within ? c.rest : "untouched")) << c.base << " " << c.p;
    EXPECT_EQ(Platform::IsSubPath(c.base, c.p), c.within);
  }
}

TEST(PathTextTest, MediaPaths) {
  EXPECT_TRUE(Platform::IsMediaPath("/media/k"));
  EXPECT_TRUE(Platform::IsMediaPath("/media"));
  EXPECT_FALSE(Platform::IsMediaPath("media/k"));
  EXPECT_FALSE(Platform::IsMediaPath("/"));
  EXPECT_FALSE(Platform::IsMediaPath("/mnt/media"));
  EXPECT_FALSE(Platform::IsMediaPath("/mediax/k"));
}

// -- Names ---------------------------------------------------------------------------------

TEST(CompatibleNameTest, RefusesWhatStricterHostsRefuse) {
  struct Case {
    std::string name;
    bool compatible;
  } const cases[] = {
      {"", true},
      {"report.txt", true},
      {"name.", false},
      {"name ", false},
      {"a:b", false},
      {"a\"b", false},
      {"a*b", false},
      {"a?b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\\b", false},
      {"a/b", false},
      {std::string("a\x01"
                   "b"),
       false},
      {std::string("a\x1f"
                   "b"),
       false},
      {"caf\xC3\xA9", true},
      {"con", false},
      {"CoN", false},
      {"nul.txt", false},
      {"NUL.tar", false},
      {"aux", false},
      {"prn.doc", false},
      {"com1", false},
      {"LPT9.txt", false},
      {"com\xC2\xB9", false},
      {"lpt\xC2\xB3.log", false},
      {"con1", true},
      {"com10", true},
      {"console", true},
      {"con.txt.bak", true},
      {"com", true},
      {"lpt\xC2\xB4", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Platform::IsCompatibleName(c.name), c.compatible) << "'" << c.name << "'";
  }
}

TEST(CompatibleNameTest, FileNameIsTheLastElement) {
  EXPECT_TRUE(Platform::IsCompatibleFileName("/dir:x/file"));
  EXPECT_FALSE(Platform::IsCompatibleFileName("/dir/con"));
  EXPECT_FALSE(Platform::IsCompatibleFileName("/dir/file/"));
  EXPECT_TRUE(Platform::IsCompatibleFileName(""));
}

TEST(CompatibleNameTest, ReservedDeviceNames) {
  EXPECT_TRUE(Platform::IsReservedDeviceName("Com3.anything"));
  EXPECT_FALSE(Platform::IsReservedDeviceName("."));
  EXPECT_FALSE(Platform::IsReservedDeviceName(".."));
  EXPECT_FALSE(Platform::IsReservedDeviceName("con.a.b"));
}

// -- Mount points --------------------------------------------------------------------------

TEST(MountPointTest, RootsAndDefaults) {
  EXPECT_EQ(Platform::GetMountRoot(0), path("C:\\/Volumes"));
  EXPECT_EQ(Platform::GetMountRoot(1), path("/Volumes"));
  EXPECT_EQ(Platform::GetMountRoot(2), path("/media"));
  EXPECT_EQ(Platform::GetMountRoot(3), path("/Volumes"));
  EXPECT_EQ(Platform::GetMountRoot(4), path("/media"));
  EXPECT_EQ(Platform::GetMountRoot(5), path(""));
  EXPECT_EQ(Platform::GetMountRoot(-1), path(""));

  EXPECT_EQ(Platform::GetDefaultMountPoint(2, "k.w"), path("/media/w/k"));
  EXPECT_EQ(Platform::GetDefaultMountPoint(1, "my.kelsum.ws"), path("/Volumes/ws/my.kelsum"));
  EXPECT_EQ(Platform::GetDefaultMountPoint(7, "k.w"), path("w/k"));
  EXPECT_EQ(Platform::GetDefaultMountPoint(2, "plain"), path("/media/plain/plain"));
  EXPECT_EQ(Platform::GetMediaMountPoint("k"), path("/media/k"));
}

TEST(MountPointTest, HomeMountPointFollowsHome) {
  const char* saved = std::getenv("HOME");
  const std::string savedValue = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(Platform::GetHomeMountPoint("k"), path("/home/someone/Orvik/k"));
  EXPECT_EQ(Platform::GetHomeMountPoint("k/"), path("/home/someone/Orvik/k"));
  if (saved != nullptr) {
    ::setenv("HOME", savedValue.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// -- Unmounting -----------------------------------------------------------------------------

bool ProgramOnPath(const std::string& name) {
  const char* search = std::getenv("PATH");
  std::string rest = search != nullptr ? search : "";
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const std::string candidate = rest.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

class UnmountTest : public ::testing::Test {
 protected:
  // A stand-in for the unmount tool that reports its arguments.
  std::string FakeTool(const std::string& name, const std::string& body) {
    const std::string tool = dir_.WriteFile(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }

  TempDir dir_;
};

TEST_F(UnmountTest, MissingToolIsAClearError) {
  // A search path without the tool, whether or not the machine has it.
  const test_support::ScopedEnvironment path("PATH", dir_.Path().string());
  ASSERT_FALSE(ProgramOnPath("fusermount3"));
  const std::string expected = "Could not start fusermount3: No such file or directory";
  EXPECT_EQ(MessageOf<SystemException>([] { Platform::RunUnmountTool("/media/x"); }), expected);
  EXPECT_EQ(MessageOf<SystemException>([] { Platform::UnmountWithoutLog("/media/x"); }), expected);
  EXPECT_EQ(MessageOf<SystemException>([] { Platform::Unmount("/media/x"); }), expected);
}

TEST_F(UnmountTest, NotMountedPointFailsWithTheToolsText) {
  if (!ProgramOnPath("fusermount3")) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "fusermount3 is not installed here (./dev deps)";
  }
  LogCapture log;
  EXPECT_FALSE(Platform::Unmount(dir_.Path()));
  EXPECT_TRUE(Platform::UnmountWithoutLog(dir_.Path()));
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "Unmount failed: 1 ("), 1) << log.Joined();
}

TEST_F(UnmountTest, PassesTheArgumentsAndLogsTheOutcome) {
  const std::string good = FakeTool("good", "echo \"  unmounted $1 $2  \"; echo noise >&2; exit 0");
  const std::string bad = FakeTool("bad", "echo out; echo \" $2: not mounted \" >&2; exit 1");
  std::string output;
  std::string errors;
  EXPECT_EQ(PlatformInternal::RunUnmountProgram(bad, "/media/a b", &output, &errors), 1);
  EXPECT_EQ(output, "out\n");
  EXPECT_EQ(errors, " /media/a b: not mounted \n");

  LogCapture log;
  EXPECT_TRUE(PlatformInternal::UnmountWith(good, "/media/a b"));
  EXPECT_FALSE(PlatformInternal::UnmountWith(bad, "/media/k"));
  const auto messages = log.Lines();
  ASSERT_EQ(messages.size(), 2u) << log.Joined();
  EXPECT_EQ(messages[0], std::make_pair(int(Poco::Message::PRIO_INFORMATION),
                                        std::string("Unmount succeeded: (unmounted -uz /media/a b)")));
  EXPECT_EQ(messages[1], std::make_pair(int(Poco::Message::PRIO_ERROR),
                                        std::string("Unmount failed: 1 (/media/k: not mounted)")));
}

}  // namespace

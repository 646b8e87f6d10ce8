#include "Common/Utils/OwnFiles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "MissingPrerequisite.h"
#include "TempDir.h"

namespace {

// Another local user, as one who planted a file where the daemon's goes.
constexpr uid_t kStranger = 54321;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// What lies at the name afterwards: a regular file of this user's with no
// other name, 0600.
void ExpectOwnFile(const std::string& path) {
  struct stat found {};
  ASSERT_EQ(::lstat(path.c_str(), &found), 0) << path;
  EXPECT_TRUE(S_ISREG(found.st_mode)) << path;
  EXPECT_EQ(found.st_nlink, 1u) << path;
  EXPECT_EQ(found.st_uid, ::geteuid()) << path;
  EXPECT_EQ(found.st_mode & 07777, 0600u) << path;
}

class OwnFilesTest : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return (directory_.Path() / name).string(); }

  TempDir directory_;
};

// Each thing that may be planted where the daemon's file goes is replaced,
// and what it pointed to, or shared, is left as it was.
TEST_F(OwnFilesTest, WhateverWasPlantedWhereAFileGoesIsReplacedAndWhatItReachedIsUntouched) {
  if (::geteuid() != 0) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "planting another user's files takes the right to give them away";
  }
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& target)> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& path, const std::string& target) { ::symlink(target.c_str(), path.c_str()); }},
      {"hard link",
       [](const std::string& path, const std::string& target) { ::link(target.c_str(), path.c_str()); }},
      {"pipe", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0666); }},
      {"socket",
       [](const std::string& path, const std::string&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
         ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
         ::close(fd);
       }},
      {"file of another user",
       [](const std::string& path, const std::string&) {
         Write(path, "theirs");
         static_cast<void>(::chown(path.c_str(), kStranger, kStranger));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = At(std::string("target of ") + c.name);
    const std::string path = At(std::string("s") + std::to_string(&c - cases.data()));
    Write(target, "precious");
    c.plant(path, target);
    OwnFiles::PrepareFile(path);
    ExpectOwnFile(path);
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(Read(target), "precious");
  }
}

TEST_F(OwnFilesTest, AFileOfItsOwnKeepsWhatItHoldsAndIsNarrowed) {
  const std::string path = At("log");
  Write(path, "earlier lines\n");
  ::chmod(path.c_str(), 0644);
  OwnFiles::PrepareFile(path);
  ExpectOwnFile(path);
  EXPECT_EQ(Read(path), "earlier lines\n");
  // Made where nothing was, 0600 whatever the umask.
  const mode_t previous = ::umask(0);
  OwnFiles::PrepareFile(At("new"));
  ::umask(previous);
  ExpectOwnFile(At("new"));
  // A folder there is no file of the daemon's, and stays.
  ::mkdir(At("folder").c_str(), 0755);
  EXPECT_EQ(ErrorOf([&] { OwnFiles::PrepareFile(At("folder")); }), EISDIR);
}

TEST_F(OwnFilesTest, AFolderIsMadeOrNarrowedAndALinkInItsPlaceReplaced) {
  if (::geteuid() != 0) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "planting another user's files takes the right to give them away";
  }
  const std::string elsewhere = At("elsewhere");
  ::mkdir(elsewhere.c_str(), 0755);
  const std::string linked = At("linked");
  ::symlink(elsewhere.c_str(), linked.c_str());
  // Spelled with a separator at its end, too, which would reach through
  // the link.
  OwnFiles::PrepareFolder(linked + "/");
  struct stat found {};
  ASSERT_EQ(::lstat(linked.c_str(), &found), 0);
  EXPECT_TRUE(S_ISDIR(found.st_mode));
  EXPECT_EQ(found.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(elsewhere.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 07777, 0755u);

  ::chmod(elsewhere.c_str(), 0755);
  OwnFiles::PrepareFolder(elsewhere);
  ASSERT_EQ(::stat(elsewhere.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 07777, 0700u);

  Write(At("plain"), "x");
  EXPECT_EQ(ErrorOf([&] { OwnFiles::PrepareFolder(At("plain")); }), ENOTDIR);
  ::mkdir(At("theirs").c_str(), 0755);
  static_cast<void>(::chown(At("theirs").c_str(), kStranger, kStranger));
  EXPECT_EQ(ErrorOf([&] { OwnFiles::PrepareFolder(At("theirs")); }), EPERM);
}

TEST_F(OwnFilesTest, FoldersAreMadeTheirOwnersAloneAndThoseThereAreLeftAsTheyAre) {
  ::chmod(directory_.Path().c_str(), 0755);
  const mode_t previous = ::umask(022);
  OwnFiles::MakeFolders(At("a/b/c"));
  ::umask(previous);
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    struct stat found {};
    ASSERT_EQ(::stat(At(made).c_str(), &found), 0) << made;
    EXPECT_EQ(found.st_mode & 07777, 0700u) << made;
  }
  struct stat top {};
  ASSERT_EQ(::stat(directory_.Path().c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0755u);
  // A folder there already is narrowed only when asked to be.
  ::chmod(At("a/b/c").c_str(), 0755);
  OwnFiles::MakeFolders(At("a/b/c"));
  struct stat kept {};
  ASSERT_EQ(::stat(At("a/b/c").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0755u);
  OwnFiles::MakeFolders(At("a/b/c"), OwnFiles::Found::Narrowed);
  ASSERT_EQ(::stat(At("a/b/c").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0700u);

  Write(At("file"), "x");
  EXPECT_EQ(ErrorOf([&] { OwnFiles::MakeFolders(At("file/below")); }), ENOTDIR);
}

TEST_F(OwnFilesTest, OnlyAFileOfThisUserReachedThroughNoOtherUsersLinkIsReadAsItsOwn) {
  if (::geteuid() != 0) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "planting another user's files takes the right to give them away";
  }
  Write(At("own"), "{}");
  EXPECT_TRUE(OwnFiles::IsOwnFile(At("own")));
  ::symlink(At("own").c_str(), At("own link").c_str());
  EXPECT_TRUE(OwnFiles::IsOwnFile(At("own link")));
  ::symlink(At("own").c_str(), At("planted link").c_str());
  static_cast<void>(::lchown(At("planted link").c_str(), kStranger, kStranger));
  EXPECT_FALSE(OwnFiles::IsOwnFile(At("planted link")));
  Write(At("theirs"), "{}");
  static_cast<void>(::chown(At("theirs").c_str(), kStranger, kStranger));
  EXPECT_FALSE(OwnFiles::IsOwnFile(At("theirs")));
  EXPECT_FALSE(OwnFiles::IsOwnFile(At("missing")));
}

}  // namespace

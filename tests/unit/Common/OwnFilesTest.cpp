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
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>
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
  // The test's folder, open as the daemon opens its own.
  OwnFiles::Descriptor Folder() const { return OwnFiles::OpenFolder(directory_.Path().string()); }

  TempDir directory_;
};

bool Root() { return ::geteuid() == 0; }

void GiveAway(const std::string& path) { static_cast<void>(::lchown(path.c_str(), kStranger, kStranger)); }

// Each thing that may be planted where the daemon's file goes is replaced,
// and what it pointed to, or shared, is left as it was.
TEST_F(OwnFilesTest, WhateverWasPlantedWhereAFileGoesIsReplacedAndWhatItReachedIsUntouched) {
  if (!Root()) {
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
         GiveAway(path);
       }},
  };
  const OwnFiles::Descriptor folder = Folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = At(std::string("target of ") + c.name);
    const std::string name = std::string("s") + std::to_string(&c - cases.data());
    Write(target, "precious");
    c.plant(At(name), target);
    OwnFiles::PrepareFileAt(folder.Get(), name, At(name));
    ExpectOwnFile(At(name));
    EXPECT_EQ(Read(At(name)), "");
    EXPECT_EQ(Read(target), "precious");
  }
}

TEST_F(OwnFilesTest, AFileOfItsOwnKeepsWhatItHoldsAndIsNarrowed) {
  const OwnFiles::Descriptor folder = Folder();
  Write(At("log"), "earlier lines\n");
  ::chmod(At("log").c_str(), 0644);
  OwnFiles::PrepareFileAt(folder.Get(), "log", At("log"));
  ExpectOwnFile(At("log"));
  EXPECT_EQ(Read(At("log")), "earlier lines\n");
  // Made where nothing was, 0600 whatever the umask.
  const mode_t previous = ::umask(0);
  OwnFiles::PrepareFileAt(folder.Get(), "new", At("new"));
  ::umask(previous);
  ExpectOwnFile(At("new"));
  // A folder there is no file of the daemon's, and stays.
  ::mkdir(At("folder").c_str(), 0755);
  EXPECT_EQ(ErrorOf([&] { OwnFiles::PrepareFileAt(folder.Get(), "folder", At("folder")); }), EISDIR);
}

TEST_F(OwnFilesTest, AnOwnFolderIsMadeOrNarrowedAndALinkInItsPlaceReplaced) {
  if (!Root()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "planting another user's files takes the right to give them away";
  }
  const OwnFiles::Descriptor folder = Folder();
  const std::string elsewhere = At("elsewhere");
  ::mkdir(elsewhere.c_str(), 0755);
  ::symlink(elsewhere.c_str(), At("linked").c_str());
  OwnFiles::OwnFolderAt(folder.Get(), "linked", At("linked"));
  struct stat found {};
  ASSERT_EQ(::lstat(At("linked").c_str(), &found), 0);
  EXPECT_TRUE(S_ISDIR(found.st_mode));
  EXPECT_EQ(found.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(elsewhere.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 07777, 0755u);

  OwnFiles::OwnFolderAt(folder.Get(), "elsewhere", elsewhere);
  ASSERT_EQ(::stat(elsewhere.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 07777, 0700u);

  Write(At("plain"), "x");
  EXPECT_EQ(ErrorOf([&] { OwnFiles::OwnFolderAt(folder.Get(), "plain", At("plain")); }), ENOTDIR);
  ::mkdir(At("theirs").c_str(), 0755);
  GiveAway(At("theirs"));
  EXPECT_EQ(ErrorOf([&] { OwnFiles::OwnFolderAt(folder.Get(), "theirs", At("theirs")); }), EPERM);
  ::mkdir(At("open to all").c_str(), 0700);
  ::chmod(At("open to all").c_str(), 0777);
  EXPECT_EQ(ErrorOf([&] { OwnFiles::OwnFolderAt(folder.Get(), "open to all", At("open to all")); }), EPERM);
}

TEST_F(OwnFilesTest, FoldersMadeOnTheWayAreTheirOwnersAloneAndThoseThereAreNarrowedOnlyWhenAsked) {
  ::chmod(directory_.Path().c_str(), 0755);
  const mode_t previous = ::umask(022);
  static_cast<void>(OwnFiles::OpenFolder(At("a/b/c")));
  ::umask(previous);
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    struct stat found {};
    ASSERT_EQ(::stat(At(made).c_str(), &found), 0) << made;
    EXPECT_EQ(found.st_mode & 07777, 0700u) << made;
  }
  struct stat top {};
  ASSERT_EQ(::stat(directory_.Path().c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0755u);
  ::chmod(At("a/b/c").c_str(), 0755);
  static_cast<void>(OwnFiles::OpenFolder(At("a/b/c")));
  struct stat kept {};
  ASSERT_EQ(::stat(At("a/b/c").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0755u);
  static_cast<void>(OwnFiles::OpenFolder(At("a/b/c"), OwnFiles::Missing::Made, OwnFiles::Found::Narrowed));
  ASSERT_EQ(::stat(At("a/b/c").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0700u);

  Write(At("file"), "x");
  EXPECT_EQ(ErrorOf([&] { static_cast<void>(OwnFiles::OpenFolder(At("file/below"))); }), ENOTDIR);
  EXPECT_EQ(ErrorOf([&] { static_cast<void>(OwnFiles::OpenFolder(At("gone/x"), OwnFiles::Missing::Refused)); }),
            ENOENT);
  EXPECT_FALSE(boost::filesystem::exists(At("gone")));
  // A link of the user's own leads on, "." and ".." as the kernel reads
  // them; the descriptor is of the folder reached.
  ::symlink(At("a/b").c_str(), At("to b").c_str());
  const OwnFiles::Descriptor reached = OwnFiles::OpenFolder(At("to b/./c/../c/"), OwnFiles::Missing::Refused);
  struct stat opened {};
  ASSERT_EQ(::fstat(reached.Get(), &opened), 0);
  EXPECT_EQ(opened.st_ino, kept.st_ino);
}

// The folders another user could change, each refused with EPERM and a text
// that names the folder at fault.
TEST_F(OwnFilesTest, AFolderAnotherUserCouldChangeIsRefusedNamingIt) {
  if (!Root()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "planting another user's files takes the right to give them away";
  }
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> plant;
    std::string asked;  // below the case's folder
    std::string faulty;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the folder is another user's", [](const std::string& base) { GiveAway(base + "/config"); }, "config",
       "config", "belongs to another user"},
      {"a folder on the way is another user's", [](const std::string& base) { GiveAway(base + "/config"); },
       "config/instance", "config", "belongs to another user"},
      {"the folder is open to all", [](const std::string& base) { ::chmod((base + "/config").c_str(), 0777); },
       "config", "config", "can be written by other users"},
      {"a sticky folder open to all is no folder of one's own",
       [](const std::string& base) { ::chmod((base + "/config").c_str(), 01777); }, "config", "config",
       "can be written by other users"},
      {"a folder on the way that its group can write",
       [](const std::string& base) { ::chmod((base + "/config").c_str(), 0775); }, "config/instance", "config",
       "can be written by other users"},
      {"another user's link on the way",
       [](const std::string& base) {
         ::symlink((base + "/config").c_str(), (base + "/link").c_str());
         GiveAway(base + "/link");
       },
       "link/instance", "link", "reached through a link another user can change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = At(std::to_string(&c - cases.data()));
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/config").c_str(), 0700);
    ::mkdir((base + "/config/instance").c_str(), 0700);
    c.plant(base);
    try {
      static_cast<void>(OwnFiles::OpenFolder(base + "/" + c.asked));
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EPERM);
      EXPECT_NE(std::string(e.what()).find(c.text + ": " + base + "/" + c.faulty), std::string::npos) << e.what();
    }
  }
  // A folder on the way that another user can write but whose sticky bit
  // keeps them from replacing what is not theirs, as /tmp: passed.
  const std::string shared = At("shared");
  ::mkdir(shared.c_str(), 0700);
  ::chmod(shared.c_str(), 01777);
  static_cast<void>(OwnFiles::OpenFolder(shared + "/mine"));
  // Unless what is in it is another user's.
  ::mkdir((shared + "/theirs").c_str(), 0700);
  GiveAway(shared + "/theirs");
  EXPECT_EQ(ErrorOf([&] { static_cast<void>(OwnFiles::OpenFolder(shared + "/theirs/mine")); }), EPERM);
  EXPECT_FALSE(boost::filesystem::exists(shared + "/theirs/mine"));
}

TEST_F(OwnFilesTest, OnlyARegularFileOfThisUserIsReadAsItsOwnThroughOneDescriptor) {
  if (!Root()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "planting another user's files takes the right to give them away";
  }
  Write(At("own"), "{}");
  ::chmod(At("own").c_str(), 0644);
  EXPECT_EQ(OwnFiles::ReadOwnFile(At("own"), 100), std::optional<std::string>("{}"));
  // Narrowed as it was read.
  ExpectOwnFile(At("own"));
  EXPECT_EQ(OwnFiles::ReadOwnFile(At("missing"), 100), std::nullopt);
  EXPECT_EQ(OwnFiles::ReadOwnFile(At("no folder/missing"), 100), std::nullopt);
  EXPECT_EQ(ErrorOf([&] { OwnFiles::ReadOwnFile(At("own"), 1); }), EFBIG);
  // Never through a link at its name, even one of the user's own.
  ::symlink(At("own").c_str(), At("own link").c_str());
  EXPECT_EQ(ErrorOf([&] { OwnFiles::ReadOwnFile(At("own link"), 100); }), ELOOP);
  Write(At("theirs"), "{}");
  GiveAway(At("theirs"));
  EXPECT_EQ(ErrorOf([&] { OwnFiles::ReadOwnFile(At("theirs"), 100); }), EPERM);
  ::mkfifo(At("pipe").c_str(), 0600);
  EXPECT_EQ(ErrorOf([&] { OwnFiles::ReadOwnFile(At("pipe"), 100); }), EPERM);
  // Its folder judged as any: another user's folder is not read from.
  ::mkdir(At("their folder").c_str(), 0700);
  Write(At("their folder/settings"), "{}");
  GiveAway(At("their folder"));
  EXPECT_EQ(ErrorOf([&] { OwnFiles::ReadOwnFile(At("their folder/settings"), 100); }), EPERM);
}

}  // namespace

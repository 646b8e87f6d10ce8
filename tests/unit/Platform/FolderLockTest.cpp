// One holder of a folder at a time: a second lock of it, by another process
// or in this one, is refused with EBUSY naming the folder and the holder;
// the folder is free again once the holder lets go, however it ends, and a
// child it forked holds nothing. The lock follows no link and writes no file
// it did not make.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "Platform/Unix/FolderLock.h"
#include "TempDir.h"

namespace {

// The error of a lock of `folder`, or 0 when it was granted.
int RefusalOf(const std::string& folder, std::string* text = nullptr) {
  try {
    FolderLock lock(folder);
  } catch (const std::system_error& e) {
    if (text != nullptr) {
      *text = e.what();
    }
    return e.code().value();
  }
  return 0;
}

TEST(FolderLockTest, ASecondHolderIsRefusedNamingTheFolderAndTheHolderUntilTheFirstLetsGo) {
  const TempDir dir;
  const std::string folder = dir.Path().string();
  {
    const FolderLock held(folder);
    EXPECT_TRUE(held.Holds(folder));
    EXPECT_TRUE(held.Holds(folder + "/."));
    EXPECT_FALSE(held.Holds(folder + "/.."));
    std::string text;
    EXPECT_EQ(RefusalOf(folder, &text), EBUSY);
    EXPECT_NE(text.find(folder), std::string::npos) << text;
    EXPECT_NE(text.find("process " + std::to_string(::getpid())), std::string::npos) << text;
  }
  EXPECT_EQ(RefusalOf(folder), 0);
}

TEST(FolderLockTest, AProcessThatEndsWithoutLettingGoFreesTheFolder) {
  const TempDir dir;
  const std::string folder = dir.Path().string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Never destroyed: the process ends holding it.
    new FolderLock(folder);
    const char done = 1;
    static_cast<void>(::write(ready[1], &done, 1));
    ::pause();
    ::_exit(0);
  }
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  std::string text;
  EXPECT_EQ(RefusalOf(folder, &text), EBUSY);
  EXPECT_NE(text.find("process " + std::to_string(child)), std::string::npos) << text;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(RefusalOf(folder), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A child that pauses until it is killed; `ready` is written once it runs.
pid_t PausedChild(int ready) {
  const pid_t child = ::fork();
  if (child == 0) {
    const char done = 1;
    static_cast<void>(::write(ready, &done, 1));
    ::pause();
    ::_exit(0);
  }
  return child;
}

void Reap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// The error of a lock of `folder` that another process asks for, or 0 when
// it was granted.
int RefusalInAnotherProcess(const std::string& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(RefusalOf(folder));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

std::string Contents(const boost::filesystem::path& path) {
  std::ifstream in(path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FolderLockTest, AChildForkedByTheHolderHoldsNothingOnceTheHolderLetsGo) {
  const TempDir dir;
  const std::string folder = dir.Path().string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = -1;
  {
    const FolderLock held(folder);
    child = PausedChild(ready[1]);
    ASSERT_GE(child, 0);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    EXPECT_EQ(RefusalInAnotherProcess(folder), EBUSY);
  }
  // The child lives on, and the folder is free.
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_EQ(RefusalOf(folder), 0);
  EXPECT_EQ(RefusalInAnotherProcess(folder), 0);
  Reap(child);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FolderLockTest, AHolderKilledWhileItsForkedChildLivesFreesTheFolder) {
  const TempDir dir;
  const std::string folder = dir.Path().string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    new FolderLock(folder);
    // Its child's pid, for the test to end it, once the child runs.
    int running[2];
    static_cast<void>(::pipe(running));
    const pid_t grandchild = PausedChild(running[1]);
    char done = 0;
    static_cast<void>(::read(running[0], &done, 1));
    static_cast<void>(::write(ready[1], &grandchild, sizeof(grandchild)));
    ::pause();
    ::_exit(0);
  }
  pid_t grandchild = -1;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
  EXPECT_EQ(RefusalOf(folder), EBUSY);
  Reap(holder);
  EXPECT_EQ(::kill(grandchild, 0), 0);
  EXPECT_EQ(RefusalOf(folder), 0);
  ::kill(grandchild, SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FolderLockTest, RemovingTheHoldersFileLetsNoSecondHolderIn) {
  const TempDir dir;
  const std::string folder = dir.Path().string();
  const FolderLock held(folder);
  ASSERT_TRUE(boost::filesystem::remove(dir.Path() / FolderLock::kFileName));
  EXPECT_EQ(RefusalOf(folder), EBUSY);
  EXPECT_EQ(RefusalInAnotherProcess(folder), EBUSY);
}

// What may lie at the holder's file before the lock: a link to another
// file, a second name of another file, a link to nothing. The other file
// keeps its bytes (or stays absent), and the holder's own file takes the
// name.
TEST(FolderLockTest, WhatLiesAtTheHoldersFileIsReplacedNeverFollowedNorWritten) {
  enum class Planted { kSymbolicLink, kHardLink, kDanglingLink };
  for (const Planted planted : {Planted::kSymbolicLink, Planted::kHardLink, Planted::kDanglingLink}) {
    SCOPED_TRACE(static_cast<int>(planted));
    const TempDir dir;
    const boost::filesystem::path target = dir.Path() / "precious";
    const boost::filesystem::path folder = dir.Path() / "folder";
    const boost::filesystem::path file = folder / FolderLock::kFileName;
    boost::filesystem::create_directory(folder);
    if (planted != Planted::kDanglingLink) {
      std::ofstream(target.string()) << "precious bytes";
    }
    if (planted == Planted::kHardLink) {
      boost::filesystem::create_hard_link(target, file);
    } else {
      boost::filesystem::create_symlink(target, file);
    }
    {
      const FolderLock held(folder.string());
      struct stat found {};
      ASSERT_EQ(::lstat(file.c_str(), &found), 0);
      EXPECT_TRUE(S_ISREG(found.st_mode));
      EXPECT_EQ(found.st_nlink, 1U);
      EXPECT_EQ(Contents(file), std::to_string(::getpid()) + "\n");
      std::string text;
      EXPECT_EQ(RefusalInAnotherProcess(folder.string()), EBUSY);
      EXPECT_EQ(RefusalOf(folder.string(), &text), EBUSY);
      EXPECT_NE(text.find("process " + std::to_string(::getpid())), std::string::npos) << text;
    }
    if (planted == Planted::kDanglingLink) {
      EXPECT_FALSE(boost::filesystem::exists(target));
    } else {
      EXPECT_EQ(Contents(target), "precious bytes");
    }
  }
}

TEST(FolderLockTest, AHoldersFileThatIsNoFileOfAHolderNamesNoProcess) {
  const TempDir dir;
  const std::string folder = dir.Path().string();
  const FolderLock held(folder);
  const boost::filesystem::path file = dir.Path() / FolderLock::kFileName;
  boost::filesystem::remove(file);
  boost::filesystem::create_symlink("/etc/hostname", file);
  std::string text;
  EXPECT_EQ(RefusalOf(folder, &text), EBUSY);
  EXPECT_NE(text.find("process id not known yet"), std::string::npos) << text;
  boost::filesystem::remove(file);
  std::ofstream(file.string()) << "12 and more text";
  EXPECT_EQ(RefusalOf(folder, &text), EBUSY);
  EXPECT_NE(text.find("process id not known yet"), std::string::npos) << text;
}

TEST(FolderLockTest, AFolderThatIsNotThereIsMadeItsOwnersAloneAndOneThatCannotBeIsNotLocked) {
  const TempDir dir;
  const std::string made = dir.Path().string() + "/missing/below";
  {
    const FolderLock lock(made);
    struct stat found {};
    ASSERT_EQ(::stat(made.c_str(), &found), 0);
    EXPECT_EQ(found.st_mode & 07777, 0700u);
  }
  std::ofstream(dir.Path().string() + "/plain") << "x";
  EXPECT_EQ(RefusalOf(dir.Path().string() + "/plain/below"), ENOTDIR);
}

}  // namespace

// A holder killed a moment ago may leave its lock to the kernel's last close
// a little after its parent reaped it: a start then is not refused while the
// process its file names is gone, but takes the lock once the kernel lets go.
// A holder that lives, or is gone and never lets go, is refused all the same.
TEST(FolderLockTest, ALockWhoseNamedHolderIsGoneIsTakenOnceLetGoAndRefusedWhileKept) {
  const TempDir dir;
  const std::string folder = dir.Path().string();
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::optional<FolderLock> held(std::in_place, folder);
  const auto nameGone = [&] {
    const boost::filesystem::path file = dir.Path() / FolderLock::kFileName;
    boost::filesystem::remove(file);
    std::ofstream(file.string()) << gone << '\n';
  };
  nameGone();
  std::string text;
  EXPECT_EQ(RefusalOf(folder, &text), EBUSY);
  EXPECT_NE(text.find("process " + std::to_string(gone)), std::string::npos) << text;

  // Let go once the next lock has found it held and read whom it names (its
  // read of the holder's file ends), as the kernel lets go of a dead
  // holder's lock a moment after it was reaped.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir.Path() / FolderLock::kFileName).c_str(), IN_CLOSE_NOWRITE), 0);
  std::thread letGo([&] {
    // Bounded, so that a lock that never reads the file fails the test
    // rather than hanging it.
    pollfd read{watch, POLLIN, 0};
    static_cast<void>(::poll(&read, 1, 30'000));
    held.reset();
  });
  EXPECT_EQ(RefusalOf(folder, &text), 0) << text;
  letGo.join();
  ::close(watch);
}

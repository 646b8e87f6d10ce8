// One holder of a folder at a time: a second lock of it, by another process
// or in this one, is refused with EBUSY naming the folder and the holder;
// the folder is free again once the holder lets go, however it ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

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

TEST(FolderLockTest, AFolderThatIsNotThereCannotBeLocked) {
  const TempDir dir;
  EXPECT_EQ(RefusalOf(dir.Path().string() + "/missing"), ENOENT);
}

}  // namespace

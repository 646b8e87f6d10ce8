// The modes of a replaced file, under the usual umask 022: a file that holds
// a secret is the owner's only when it is made and whenever it is written
// again, whatever mode it was given meanwhile; any other file keeps its own
// mode, and a new one gets the umask's.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Unix/FileReplace.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileReplaceTest, AFileThatHoldsASecretIsTheOwnersOnlyEveryTimeItIsWritten) {
  const UmaskScope umask(022);
  TempDir dir;
  const fs::path secret = fs::path(dir.Path().string()) / "secret.json";
  ASSERT_TRUE(ReplaceFileContents(secret.string(), "first", FileReplaceMode::OwnerOnly));
  EXPECT_EQ(ModeOf(secret), mode_t{0600}) << "a new file";
  for (const mode_t wider : {mode_t{0644}, mode_t{0666}, mode_t{0640}, mode_t{0400}}) {
    ASSERT_EQ(::chmod(secret.c_str(), wider), 0);
    const std::string text = "written over mode " + std::to_string(wider);
    ASSERT_TRUE(ReplaceFileContents(secret.string(), text, FileReplaceMode::OwnerOnly));
    EXPECT_EQ(ModeOf(secret), mode_t{0600}) << "rewritten over mode " << std::oct << wider;
    EXPECT_EQ(Read(secret), text);
  }
  // Even a umask that takes the owner's own bits leaves them.
  {
    const UmaskScope strict(0277);
    ASSERT_TRUE(ReplaceFileContents(secret.string(), "strict", FileReplaceMode::OwnerOnly));
    EXPECT_EQ(ModeOf(secret), mode_t{0600});
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path().string())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"secret.json"}) << "nothing left beside it";
}

TEST(FileReplaceTest, AFileOtherProgramsReadKeepsItsModeAndANewOneGetsTheUmasks) {
  const UmaskScope umask(022);
  TempDir dir;
  const fs::path plain = fs::path(dir.Path().string()) / "plain.json";
  ASSERT_TRUE(ReplaceFileContents(plain.string(), "first", FileReplaceMode::KeepTarget));
  EXPECT_EQ(ModeOf(plain), mode_t{0644});
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFileContents(plain.string(), "second", FileReplaceMode::KeepTarget));
  EXPECT_EQ(ModeOf(plain), mode_t{0640});
  EXPECT_EQ(Read(plain), "second");
}

}  // namespace

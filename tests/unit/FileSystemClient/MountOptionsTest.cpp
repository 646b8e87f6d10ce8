// The mount options' texts and the default mount point of each scheme,
// with the user's home directory taken from HOME or the password database.
#include "FileSystem/Client/Helpers/MountOptions.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sets or clears HOME for one test and restores it afterwards.
class ScopedHome {
 public:
  // The old value is copied into a string before HOME is changed, because the pointer getenv
  // returns may no longer be valid after setenv or unsetenv.
  explicit ScopedHome(const std::optional<std::string>& home) {
    if (const char* old = std::getenv("HOME")) {
      saved_ = old;
    }
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A HOME that was not set before is removed again, not left as an empty text, since the two
  // differ for whoever reads it.
  ~ScopedHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at construction.
  std::optional<std::string> saved_;
};

// The comparison is exact: another letter case, a trailing blank or an empty text falls back to
// SystemPath without an error.
TEST(MountOptionsTest, SchemesReadOnlyTheirExactTextsAndDefaultToTheSystemPath) {
  const std::vector<std::pair<std::string, DefaultMountPointScheme>> cases = {
      {"UserHome", DefaultMountPointScheme::UserHome},     {"GenericVolume", DefaultMountPointScheme::GenericVolume},
      {"SystemPath", DefaultMountPointScheme::SystemPath}, {"userhome", DefaultMountPointScheme::SystemPath},
      {"", DefaultMountPointScheme::SystemPath},           {"GenericVolume ", DefaultMountPointScheme::SystemPath},
  };
  for (const auto& [text, scheme] : cases) {
    EXPECT_EQ(ParseDefaultMountPointScheme(text), scheme) << text;
  }
  EXPECT_EQ(SchemeToText(DefaultMountPointScheme::UserHome), "UserHome");
  EXPECT_EQ(SchemeToText(DefaultMountPointScheme::GenericVolume), "GenericVolume");
  EXPECT_EQ(SchemeToText(DefaultMountPointScheme::SystemPath), "SystemPath");
  // A value outside the enumeration gives an empty text here, whereas MountTypeToText answers
  // "fuse" for one.
  EXPECT_EQ(SchemeToText(static_cast<DefaultMountPointScheme>(3)), "");
}

TEST(MountOptionsTest, MountTypesReadOnlySmbExactly) {
  EXPECT_EQ(ParseMountType("smb"), MountType::smb);
  EXPECT_EQ(ParseMountType("SMB"), MountType::fuse);
  EXPECT_EQ(ParseMountType("fuse"), MountType::fuse);
  EXPECT_EQ(ParseMountType(""), MountType::fuse);
  EXPECT_EQ(MountTypeToText(MountType::smb), "smb");
  EXPECT_EQ(MountTypeToText(MountType::fuse), "fuse");
  EXPECT_EQ(MountTypeToText(static_cast<MountType>(7)), "fuse");
}

// SystemPath puts the part after the last dot first: "q3.projects.acme" splits into "q3.projects"
// and "acme" and gives /media/acme/q3.projects. A name without a dot serves as both parts.
// GenericVolume uses only the part before the last dot, and a scheme outside the enumeration gives
// an empty path.
TEST(MountOptionsTest, VolumeSchemesSplitTheKelsumNameAtItsLastDot) {
  const std::vector<std::pair<std::pair<DefaultMountPointScheme, std::string>, std::string>> cases = {
      {{DefaultMountPointScheme::SystemPath, "projects.acme"}, "/media/acme/projects"},
      {{DefaultMountPointScheme::SystemPath, "q3.projects.acme"}, "/media/acme/q3.projects"},
      {{DefaultMountPointScheme::SystemPath, "projects"}, "/media/projects/projects"},
      {{DefaultMountPointScheme::GenericVolume, "projects.acme"}, "/media/projects"},
      {{DefaultMountPointScheme::GenericVolume, "projects"}, "/media/projects"},
      {{static_cast<DefaultMountPointScheme>(9), "projects.acme"}, ""},
  };
  for (const auto& [input, mountPoint] : cases) {
    EXPECT_EQ(DefaultMountPointFor(input.first, input.second), mountPoint) << input.second;
  }
}

// The inner block ends the first ScopedHome before the second one starts, so that each saves and
// restores the HOME the process really had.
TEST(MountOptionsTest, TheHomeSchemeTakesHomeElseThePasswordEntryOfTheRealUser) {
  {
    ScopedHome home(std::string("/home/ann"));
    EXPECT_EQ(DefaultMountPointFor(DefaultMountPointScheme::UserHome, "projects.acme"), "/home/ann/Orvik/projects/");
  }
  const passwd* entry = ::getpwuid(::getuid());
  // getpwuid returns null when the user has no entry; the assertion ends the test before the
  // pointer is read.
  ASSERT_NE(entry, nullptr);
  std::string expected = entry->pw_dir;
  // The expected text gets exactly one slash after the home directory: "/home/ann/" is cut to
  // "/home/ann" and the slash is added back below, while a home of "/" is kept and gets none, as
  // it would otherwise become "//".
  while (expected.size() > 1 && expected.back() == '/') {
    expected.pop_back();
  }
  expected += (expected == "/" ? "" : "/");
  // With HOME cleared, the password entry is the only source left for the directory.
  ScopedHome home(std::nullopt);
  EXPECT_EQ(DefaultMountPointFor(DefaultMountPointScheme::UserHome, "projects"), expected + "Orvik/projects/");
}

}  // namespace

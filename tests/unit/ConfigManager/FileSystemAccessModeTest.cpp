#include "ConfigManager/FileSystemAccessMode.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

TEST(FileSystemAccessModeTest, SettingValuesZeroAndOneOnly) {
  EXPECT_EQ(ToFileSystemAccessMode(Config::Setting("FileSystem.FileSystemAccessMode", uint32_t{0})),
            FileSystemAccessMode::ReadWrite);
  // Target and name play no part.
  EXPECT_EQ(ToFileSystemAccessMode(Config::Setting("Any.thing", uint32_t{1})), FileSystemAccessMode::ReadOnly);
  for (const uint32_t value : {2u, 3u, 4294967295u}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(MessageOf<InvalidArgumentException>(
                  [value] { ToFileSystemAccessMode(Config::Setting("FileSystem.FileSystemAccessMode", value)); }),
              "Invalid value for converting to FileSystemAccessMode: " + std::to_string(value));
  }
}

TEST(FileSystemAccessModeTest, TextsAreExact) {
  EXPECT_EQ(ToFileSystemAccessMode("ReadOnly"), FileSystemAccessMode::ReadOnly);
  EXPECT_EQ(ToFileSystemAccessMode("ReadWrite"), FileSystemAccessMode::ReadWrite);
  for (const std::string text : {"readonly", "READONLY", "", "ReadOnly ", "ForceReadOnly"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&text] { ToFileSystemAccessMode(text); }),
              "Invalid value for converting to FileSystemAccessMode: " + text);
  }
}

TEST(FileSystemAccessModeTest, ForcedModesConvertAsThePlainModeTheyForce) {
  struct Case {
    FileSystemAccessMode mode;
    uint32_t value;
    std::string text;
  };
  const Case cases[] = {
      {FileSystemAccessMode::ReadWrite, 0, "ReadWrite"},
      {FileSystemAccessMode::ReadOnly, 1, "ReadOnly"},
      {FileSystemAccessMode::ForceReadWrite, 0, "ReadWrite"},
      {FileSystemAccessMode::ForceReadOnly, 1, "ReadOnly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Config::Setting setting = ToSetting(c.mode);
    EXPECT_EQ(setting, Config::Setting("FileSystem.FileSystemAccessMode", c.value));
    EXPECT_EQ(setting.GetType(), TupleElementType::UInt32);
    EXPECT_EQ(ToSettingList(c.mode), Config::SettingList{setting});
    EXPECT_EQ(ToString(c.mode), c.text);
  }
  EXPECT_EQ(MessageOf<AssertionFailedException>([] { ToSetting(static_cast<FileSystemAccessMode>(4)); }),
            "Invalid value for converting to FileSystemAccessMode: 4");
  EXPECT_EQ(ToString(static_cast<FileSystemAccessMode>(9)), "ReadWrite");
}

TEST(FileSystemAccessModeTest, ModeOfASettingList) {
  EXPECT_EQ(GetFileSystemAccessMode({}), FileSystemAccessMode::ReadWrite);
  EXPECT_EQ(GetFileSystemAccessMode({Config::Setting("Other.Setting", uint32_t{1})}),
            FileSystemAccessMode::ReadWrite);
  EXPECT_EQ(GetFileSystemAccessMode({Config::Setting("Other.FileSystemAccessMode", uint32_t{1}),
                                     Config::Setting("FileSystem.FileSystemAccessMode", uint32_t{0})}),
            FileSystemAccessMode::ReadOnly);
  EXPECT_THROW(GetFileSystemAccessMode({Config::Setting("FileSystem.FileSystemAccessMode", uint32_t{2})}),
               InvalidArgumentException);
  EXPECT_EQ(DescribeFileSystemAccessModes(), "0 = read-write mode (default), 1 = read-only mode");
}

}  // namespace

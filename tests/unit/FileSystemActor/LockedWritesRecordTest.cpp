// The record of files written under a lock whose changes have not reached the
// hub, as a start after a crash reads it back: a real file in a temporary
// directory, and a real read-only tmpfs for the record that cannot be kept.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Common/Exceptions.h"
#include "FileSystem/Actor/LockedWritesRecord.h"
#include "FileTestSupport.h"
#include "MissingPrerequisite.h"
#include "TempDir.h"

namespace {

const FileId kFirst = FileId::FromString("2:1");
const FileId kSecond = FileId::FromString("2:7");

std::set<FileId> ReadBack(const boost::filesystem::path& path) {
  LockedWritesRecord record(path);
  return record.Load();
}

// Each change is in the file once the call returns: a crash right after it
// leaves the next start what the record held.
TEST(LockedWritesRecordTest, WhatIsRecordedIsReadBackByTheNextStartUntilRemoved) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "locked-writes";
  EXPECT_EQ(ReadBack(path), std::set<FileId>{}) << "no record yet";
  LockedWritesRecord record(path);
  EXPECT_TRUE(record.Load().empty());
  record.Add(kFirst);
  record.Add(kSecond);
  record.Add(kFirst);
  EXPECT_EQ(ReadBack(path), (std::set<FileId>{kFirst, kSecond}));
  record.Remove(kFirst);
  EXPECT_EQ(ReadBack(path), std::set<FileId>{kSecond});
  record.Remove(kFirst);
  EXPECT_EQ(record.Files(), std::set<FileId>{kSecond});
  record.Clear();
  EXPECT_EQ(ReadBack(path), std::set<FileId>{});
}

TEST(LockedWritesRecordTest, ALineThatNamesNoFileIsSkippedAndTheOthersRead) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "locked-writes";
  {
    std::ofstream out(path.string());
    out << "2:1\nnot a file\n\n2:7";
  }
  EXPECT_EQ(ReadBack(path), (std::set<FileId>{kFirst, kSecond}));
}

TEST(LockedWritesRecordTest, WithoutAPathTheRecordIsKeptInMemoryOnly) {
  LockedWritesRecord record;
  record.Add(kFirst);
  EXPECT_EQ(record.Files(), std::set<FileId>{kFirst});
  EXPECT_TRUE(record.Load().empty());
}

// A write under a lock must not go on when the file cannot be named for the
// next start: it fails with the errno, and the record stays as it was.
TEST(LockedWritesRecordTest, ARecordThatCannotBeWrittenFailsTheAddAndLeavesTheFileOut) {
  SmallTmpfs disk;
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  const boost::filesystem::path path = disk.File("locked-writes");
  LockedWritesRecord record(path);
  record.Add(kFirst);
  ASSERT_TRUE(disk.MakeReadOnly());
  try {
    record.Add(kSecond);
    ADD_FAILURE() << "the add went through on a read-only disk";
  } catch (const SystemException& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(EROFS)), std::string::npos) << e.what();
  }
  EXPECT_EQ(record.Files(), std::set<FileId>{kFirst});
  EXPECT_EQ(ReadBack(path), std::set<FileId>{kFirst});
}

}  // namespace

// The record of changes made under a lock that have not reached the hub, as
// a start after a crash reads it back: a real file in a temporary directory,
// and a real read-only tmpfs for the record that cannot be kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Common/Exceptions.h"
#include "FileSystem/Actor/LockedWritesRecord.h"
#include "FileTestSupport.h"
#include "MissingPrerequisite.h"
#include "ResumableTestSupport.h"
#include "TempDir.h"

namespace {

const FileId kFirst = FileId::FromString("2:1");
const FileId kSecond = FileId::FromString("2:7");
const FileId kDirectory = FileId::FromString("2:9");

using Made = LockedWritesRecord::Made;

/// A make of two names whose bytes a line must carry as they are: a space,
/// a newline, a slash and a byte that is not UTF-8.
const Made kMove{
    MadeEntry{{{LinkId(kDirectory), "a b\n/c"}, {LinkId(kFirst), "\xff"}}, FileId(), MadeEntry::Kind::Move},
    kDirectory};
const Made kMake{MadeEntry{{{LinkId(kDirectory), "new"}}, kSecond, MadeEntry::Kind::Make}, kDirectory};
const Made kDelete{MadeEntry{{{LinkId(kDirectory), ""}}, kFirst, MadeEntry::Kind::Delete}, kFirst};

struct ReadBack {
  std::set<FileId> files;
  std::map<uint64_t, Made> makes;
  uint64_t next = 0;
};

ReadBack Read(const boost::filesystem::path& path) {
  LockedWritesRecord record(path);
  record.Load();
  return {record.Files(), record.Makes(), record.NextMakeNumber()};
}

uint64_t LinesOf(const boost::filesystem::path& path) {
  std::ifstream in(path.string());
  uint64_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
  }
  return lines;
}

// Each change is in the file once the call returns: a crash right after it
// leaves the next start what the record held.
TEST(LockedWritesRecordTest, WhatIsRecordedIsReadBackByTheNextStartUntilRemoved) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "locked-writes";
  EXPECT_TRUE(Read(path).files.empty()) << "no record yet";
  LockedWritesRecord record(path);
  record.Load();
  EXPECT_TRUE(record.Empty());
  record.AddFile(kFirst);
  record.AddFile(kSecond);
  record.AddFile(kFirst);
  record.AddMake(0, kMove);
  record.AddMake(1, kMake);
  record.AddMake(2, kDelete);
  ReadBack back = Read(path);
  EXPECT_EQ(back.files, (std::set<FileId>{kFirst, kSecond}));
  EXPECT_EQ(back.makes, (std::map<uint64_t, Made>{{0, kMove}, {1, kMake}, {2, kDelete}}));
  EXPECT_EQ(back.next, 3U);
  record.RemoveFile(kFirst);
  record.RemoveMake(1);
  back = Read(path);
  EXPECT_EQ(back.files, std::set<FileId>{kSecond});
  EXPECT_EQ(back.makes, (std::map<uint64_t, Made>{{0, kMove}, {2, kDelete}}));
  // The numbers go on past those removed: a number names one change only.
  EXPECT_EQ(back.next, 3U);
  record.Clear();
  back = Read(path);
  EXPECT_TRUE(back.files.empty());
  EXPECT_TRUE(back.makes.empty());
}

// The file is a log: a run that makes and settles many changes keeps it
// near the size of what is live, not of all it ever recorded.
TEST(LockedWritesRecordTest, TheLogStaysNearTheSizeOfWhatIsLive) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "locked-writes";
  LockedWritesRecord record(path);
  record.Load();
  record.AddFile(kFirst);
  for (uint64_t number = 0; number < 5000; ++number) {
    record.AddMake(number, kMake);
    record.RemoveMake(number);
  }
  EXPECT_LT(LinesOf(path), 600U);
  const ReadBack back = Read(path);
  EXPECT_EQ(back.files, std::set<FileId>{kFirst});
  EXPECT_TRUE(back.makes.empty());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U) << "the log is its owner's alone";
}

// A crash in the middle of a line leaves a torn last line: it names nothing
// and is skipped, and the lines before it and those written by the next run
// are read.
TEST(LockedWritesRecordTest, ALineThatNamesNothingIsSkippedAndTheOthersRead) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "locked-writes";
  {
    std::ofstream out(path.string());
    // The first line is of the record's earlier form: a file's id alone.
    out << "2:1\nnot a file\n\nM 4 make 2:7 2:9 2:9/6e6577\nM 5 unknown 2:7 2:9\nM 6 move - 2:9 2:9/6";
  }
  ReadBack back = Read(path);
  EXPECT_EQ(back.files, std::set<FileId>{kFirst});
  EXPECT_EQ(back.makes, (std::map<uint64_t, Made>{{4, kMake}}));
  LockedWritesRecord record(path);
  record.Load();
  record.AddFile(kSecond);
  back = Read(path);
  EXPECT_EQ(back.files, (std::set<FileId>{kFirst, kSecond}));
}

uint64_t SizeOf(const boost::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return static_cast<uint64_t>(status.st_size);
}

std::string BytesOf(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines are written over zero bytes the file holds ahead of them: the sync
// of a line changes no size, which on ext4 spares a journal commit per line.
TEST(LockedWritesRecordTest, LinesGoIntoRoomTheFileHoldsAheadOfThem) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "locked-writes";
  LockedWritesRecord record(path);
  record.Load();
  record.AddFile(kFirst);
  const uint64_t size = SizeOf(path);
  for (uint64_t number = 0; number < 20; ++number) {
    record.AddMake(number, kMove);
  }
  record.AddFile(kSecond);
  EXPECT_EQ(SizeOf(path), size) << "a line made the file grow";
  const ReadBack back = Read(path);
  EXPECT_EQ(back.files, (std::set<FileId>{kFirst, kSecond}));
  EXPECT_EQ(back.makes.size(), 20U);
}

// What a crash leaves of the log, in every form, is read up to its last
// whole line: a line it cut off and whatever stands past the first zero
// byte name nothing, here and after the next run wrote its own lines, and a
// log of the earlier form (appended to, no zeros) reads as it always did.
TEST(LockedWritesRecordTest, WhatACrashLeftIsReadUpToTheLastWholeLineAndTheNextLinesAfterIt) {
  const std::string zeros(100, '\0');
  const std::string whole = "F 2:1\nM 4 make 2:7 2:9 2:9/6e6577\n";
  const struct {
    const char* what;
    std::string bytes;
  } kCrashes[] = {
      {"lines of the earlier form", whole},
      {"the earlier form's last line cut off", whole + "F 2:9"},
      {"lines and their zeros", whole + zeros},
      {"a line cut off before the zeros", whole + "F 2:9" + zeros},
      {"a line's end written, its start not", whole + std::string(5, '\0') + "9 2:9/6e6577\n" + zeros},
      {"a later line written, the one before it not", whole + zeros + "F 2:9\n" + zeros},
  };
  for (const auto& crash : kCrashes) {
    SCOPED_TRACE(crash.what);
    TempDir dir;
    const boost::filesystem::path path = dir.Path() / "locked-writes";
    {
      std::ofstream out(path.string(), std::ios::binary);
      out << crash.bytes;
    }
    ReadBack back = Read(path);
    EXPECT_EQ(back.files, std::set<FileId>{kFirst});
    EXPECT_EQ(back.makes, (std::map<uint64_t, Made>{{4, kMake}}));
    EXPECT_EQ(back.next, 5U);
    LockedWritesRecord record(path);
    record.Load();
    record.AddFile(kSecond);
    record.AddMake(5, kDelete);
    back = Read(path);
    EXPECT_EQ(back.files, (std::set<FileId>{kFirst, kSecond}));
    EXPECT_EQ(back.makes, (std::map<uint64_t, Made>{{4, kMake}, {5, kDelete}}));
    EXPECT_EQ(BytesOf(path).find("2:9\n"), std::string::npos) << "what the crash left stands among the lines";
  }
}

TEST(LockedWritesRecordTest, WithoutAPathTheRecordIsKeptInMemoryOnly) {
  LockedWritesRecord record;
  record.AddFile(kFirst);
  record.AddMake(0, kMake);
  EXPECT_EQ(record.Files(), std::set<FileId>{kFirst});
  EXPECT_EQ(record.Makes().size(), 1U);
  record.Load();
  EXPECT_TRUE(record.Empty());
}

// A change under a lock must not go on when it cannot be named for the
// next start: on a path that became read-only (the disk remounted so after
// an error, between two runs) the add fails with the errno, and the record
// stays as it was.
TEST(LockedWritesRecordTest, ARecordThatCannotBeWrittenFailsTheAddAndLeavesTheChangeOut) {
  SmallTmpfs disk;
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  const boost::filesystem::path path = disk.File("locked-writes");
  {
    LockedWritesRecord former(path);
    former.Load();
    former.AddFile(kFirst);
  }
  ASSERT_TRUE(disk.MakeReadOnly());
  LockedWritesRecord record(path);
  record.Load();
  for (const auto& add : {std::function<void()>([&] { record.AddFile(kSecond); }),
                          std::function<void()>([&] { record.AddMake(0, kMake); }),
                          std::function<void()>([&] { static_cast<void>(record.AddMakeWritten(1, kMake)); })}) {
    try {
      add();
      ADD_FAILURE() << "the add went through on a read-only disk";
    } catch (const SystemException& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(EROFS)), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(record.Files(), std::set<FileId>{kFirst});
  EXPECT_TRUE(record.Makes().empty());
  const ReadBack back = Read(path);
  EXPECT_EQ(back.files, std::set<FileId>{kFirst});
  EXPECT_TRUE(back.makes.empty());
}

// On a full disk an append fails as it would on a read-only one, and once
// room is made the next change is recorded on a line of its own, whatever
// part of a line the full disk let through.
TEST(LockedWritesRecordTest, AFullDiskFailsTheAddAndTheNextAddAfterRoomIsMadeIsReadBack) {
  SmallTmpfs disk;
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "needs the right to mount a tmpfs";
  }
  const boost::filesystem::path path = disk.File("locked-writes");
  LockedWritesRecord record(path);
  record.Load();
  record.AddFile(kFirst);
  disk.Fill();
  bool failed = false;
  for (uint64_t number = 0; number < 100000 && !failed; ++number) {
    try {
      record.AddMake(number, kMove);
      record.RemoveMake(number);
    } catch (const SystemException& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(ENOSPC)), std::string::npos) << e.what();
      failed = true;
    }
  }
  ASSERT_TRUE(failed) << "the disk never filled";
  boost::filesystem::remove(disk.File("filler"));
  record.AddFile(kSecond);
  const ReadBack back = Read(path);
  EXPECT_EQ(back.files, (std::set<FileId>{kFirst, kSecond}));
}

// In the file-system actor a make's line is written at once and its sync
// runs on a worker while the make goes on. Two makes wait for their syncs
// at once, and while the first waits the second's settled lines have the
// log written afresh, its descriptor closed: each make is durable, and read
// back by the next start, the first before its sync was awaited.
using LockedWritesRecordInActorTest = resumable_test::ManualSystemFixture;

TEST_F(LockedWritesRecordInActorTest, EachMakeIsReadBackBeforeItsSyncAndDurableThoughTheLogIsRewrittenMeanwhile) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "locked-writes";
  const ActorRef actor = Create("Recorder");
  manual_->RunUntilIdle();
  std::optional<LockedWritesRecord> record;
  std::optional<ReadBack> beforeSync;
  bool rewritten = false;
  std::vector<std::string> outcomes;
  const auto await = [&](uint64_t line) {
    try {
      record->AwaitDurable(line);
      outcomes.emplace_back("durable");
    } catch (const SystemException& e) {
      outcomes.emplace_back(e.what());
    }
  };
  resumable_test::RunIn(actor, [&](resumable_test::ResumableTestActor& self) {
    record.emplace(path, &self);
    record->Load();
    const uint64_t line = record->AddMakeWritten(0, kMake);
    beforeSync = Read(path);
    await(line);
  });
  resumable_test::RunIn(actor, [&](resumable_test::ResumableTestActor&) {
    const uint64_t line = record->AddMakeWritten(1, kDelete);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    for (uint64_t number = 2; number < 5000 && !rewritten; ++number) {
      static_cast<void>(record->AddMakeWritten(number, kMove));
      record->RemoveMake(number);
      struct stat now {};
      ASSERT_EQ(::stat(path.c_str(), &now), 0);
      rewritten = now.st_ino != before.st_ino;
    }
    await(line);
  });
  manual_->RunUntilIdle();
  ASSERT_TRUE(beforeSync.has_value());
  EXPECT_EQ(beforeSync->makes, (std::map<uint64_t, Made>{{0, kMake}}));
  EXPECT_TRUE(rewritten) << "the log was never written afresh";
  EXPECT_EQ(outcomes, (std::vector<std::string>{"durable", "durable"}));
  EXPECT_EQ(Read(path).makes, (std::map<uint64_t, Made>{{0, kMake}, {1, kDelete}}));
  record.reset();
}

}  // namespace

// The month directories of a node's log files over the started file-system
// actor of a real client: the reserved audit directory checked first
// (missing, another id, present), the node, year and month levels created
// top down, and a second client seeing them after sync.
#include "Audit/Stores/File/Helpers/Log/LogDirCreator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "AuditFsChain.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/LocalTime.h"
#include "FileSystem/Interface/FileSystem.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::Path;

// Runs LogDirCreator against a real file system and checks the paths it returns, the directories
// it leaves behind and the lines it logs. MonthDirPath merely computes a path, while CreateLogDir
// first requires the audit directory with its reserved id and then makes the missing levels below
// it. Tests that expect success therefore call MakeAuditDir first; the refusal tests leave the
// directory out or put one with another id in its place. The creator and LogCapture share this
// logger name, without which the checks for no log lines would prove nothing.
constexpr char kLogger[] = "AuditorFileStore";

// The parsed time has whole seconds, so extra reaches inside one: 23:59:59 on 31 December with
// 999999 is the last microsecond of the year, and adding 1 gives the new year.
uint64_t Micros(const std::string& iso, uint64_t extra = 0) {
  return static_cast<uint64_t>(ParseUtcIsoTime(iso)) * 1000000 + extra;
}

class LogDirCreatorTest : public AuditFsChainTest {
 protected:
  LogDirCreator Creator(const Path& logDir = ".orvik_audit/7") {
    return LogDirCreator({kLogger, FileSystemOf(), logDir});
  }
};

// The month is padded to two digits, so January is "01" and October "10", which keeps the names in
// calendar order when they are sorted as text.
TEST_F(LogDirCreatorTest, TheMonthDirectoryIsTheUtcYearAndTwoDigitMonthOfTheTime) {
  struct Case {
    uint64_t time;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {0, ".orvik_audit/7/1970/01"},
      {Micros("2023-12-31T23:59:59Z", 999999), ".orvik_audit/7/2023/12"},
      {Micros("2024-01-01T00:00:00Z"), ".orvik_audit/7/2024/01"},
      {Micros("2024-03-05T14:07:09Z"), ".orvik_audit/7/2024/03"},
      {Micros("2024-10-31T23:59:59Z"), ".orvik_audit/7/2024/10"},
  };
  const LogDirCreator creator = Creator();
  for (const Case& c : cases) {
    EXPECT_EQ(creator.MonthDirPath(c.time).generic_string(), c.dir) << c.time;
  }
  // Nothing was checked or created.
  EXPECT_FALSE(AwaitDirExists(FileSystemOf(), ".orvik_audit"));
}

// The exception has to arrive with its type and message both from a direct call and out of the
// auditor.
TEST_F(LogDirCreatorTest, WithoutTheAuditDirectoryNothingIsCreated) {
  LogCapture log(kLogger);
  const LogDirCreator creator = Creator();
  for (const bool inAuditor : {false, true}) {
    const Thrown thrown = ThrownBy<MissingAuditDirectory>([&] {
      if (inAuditor) {
        InAuditor([&] { creator.CreateLogDir(0); });
      } else {
        creator.CreateLogDir(0);
      }
    });
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, "Audit directory is not present, retry after a while.");
  }
  // A missing audit directory is reported by the exception alone, unlike a wrong id, which also
  // writes a log line.
  EXPECT_EQ(log.Lines().size(), 0U) << log.Joined();
  // The failed calls must not have made the audit directory themselves, since one made as an
  // ordinary directory could lack the reserved id.
  EXPECT_FALSE(AwaitDirExists(FileSystemOf(), ".orvik_audit"));
}

TEST_F(LogDirCreatorTest, AnAuditDirectoryOfAnotherIdIsRefusedWithAnErrorLineEachTime) {
  auto& first = fs_.First();
  // A directory that became ".orvik_audit" by a move keeps its own id.
  first.Close(first.CreateDir("/impostor"));
  CallExternal(0, first.Actor(), &FileSystem::Move, Path("/impostor"), Path("/.orvik_audit"), false);
  // Confirms the setup: with the reserved id here, the refusals below would have no cause, so the
  // test ends at once if this fails.
  ASSERT_FALSE(AwaitGetFileId(FileSystemOf(), ".orvik_audit").IsReservedId5());

  LogCapture log(kLogger);
  const LogDirCreator creator = Creator();
  // The count of log lines must equal the number of calls so far, so a repeated refusal is logged
  // again and not held back.
  for (int call = 1; call <= 2; ++call) {
    const Thrown thrown = ThrownBy<InvalidAuditDirId>([&] { InAuditor([&] { creator.CreateLogDir(0); }); });
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, "Directory .orvik_audit has invalid id.");
    EXPECT_EQ(log.Count(3, "Audit directory is with invalid FileId"), call) << log.Joined();
  }
  // The id is checked before the first level is made, so the refused directory stays empty.
  EXPECT_TRUE(AwaitReadDir(FileSystemOf(), ".orvik_audit").empty());
}

TEST_F(LogDirCreatorTest, MonthDirectoriesAreCreatedOnDemandAndReachASecondClient) {
  auto& first = fs_.First();
  // CreateLogDir does not make this level itself, so it has to exist before the first call.
  MakeAuditDir(first);
  ASSERT_TRUE(AwaitGetFileId(FileSystemOf(), ".orvik_audit").IsReservedId5());

  LogCapture log(kLogger);
  const LogDirCreator plain = Creator();
  // This log directory lies three levels below the audit directory, and none of them exists yet;
  // the creator has to make them all before the year and the month.
  const LogDirCreator bundled = Creator(".orvik_audit/bundles_20k/1-20000/7");
  const uint64_t lastOf2023 = Micros("2023-12-31T23:59:59Z", 999999);
  // From the thread and from the auditor; the second call of a month finds
  // its directory and creates nothing (a creation of an existing level
  // would fail).
  EXPECT_EQ(plain.CreateLogDir(0).generic_string(), ".orvik_audit/7/1970/01");
  EXPECT_EQ(InAuditor([&] { return plain.CreateLogDir(lastOf2023); }).generic_string(), ".orvik_audit/7/2023/12");
  // One microsecond after the last of 2023 is midnight of 1 January 2024, so both a new year and a
  // new month are needed here.
  EXPECT_EQ(InAuditor([&] { return plain.CreateLogDir(lastOf2023 + 1); }).generic_string(),
            ".orvik_audit/7/2024/01");
  // Still January 2024, so this call meets the directory made just before, this time from the
  // test's thread.
  EXPECT_EQ(plain.CreateLogDir(lastOf2023 + 2).generic_string(), ".orvik_audit/7/2024/01");
  EXPECT_EQ(InAuditor([&] { return bundled.CreateLogDir(lastOf2023); }).generic_string(),
            ".orvik_audit/bundles_20k/1-20000/7/2023/12");
  EXPECT_EQ(log.Lines().size(), 0U) << log.Joined();

  fs_.Sync(first, fs_.Second());
  const ActorRef second = fs_.Second().Actor();
  for (const char* dir : {".orvik_audit/7/1970/01", ".orvik_audit/7/2023/12", ".orvik_audit/7/2024/01",
                          ".orvik_audit/bundles_20k/1-20000/7/2023/12"}) {
    EXPECT_TRUE(AwaitDirExists(second, dir)) << dir;
  }
  std::vector<std::string> years;
  // Reading in ascending order makes the list comparable, and comparing it whole also shows that
  // no other entry was left beside the three years.
  for (const FsEntry& entry : AwaitReadDirSorted(second, ".orvik_audit/7", ReadDirOrder::Ascending)) {
    years.push_back(entry.name);
  }
  EXPECT_EQ(years, (std::vector<std::string>{"1970", "2023", "2024"}));
}

}  // namespace

// The critical start-up marker on real files: written by a critical start,
// read back by the next one, damaged, on a full or read-only file system, and
// the reset that archives the local directory.
#include "FileSystem/Client/KelsumStartupGuard.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Common/Exceptions.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/Client/KelsumEpochFailure.h"
#include "FileSystem/Client/KelsumStartupCorruption.h"
#include "FileSystem/Client/KelsumStartupError.h"
#include "CrashChild.h"
#include "FileTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "TerminationSignals.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

namespace fs = boost::filesystem;

// A file that can't be opened reads as an empty string instead of throwing, so a missing marker
// shows up as a failed comparison in the caller. The braces stand for the end-of-stream iterator.
std::string Read(const fs::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. Existing content is truncated.
void Write(const fs::path& file, const std::string& text) { std::ofstream(file.string(), std::ios::binary) << text; }

// The exact bytes a start writes for the step name "open metadata" and KeyStackV3, without a
// newline at the end. Tests that compare against it have to begin their critical path with that
// same name and version.
const std::string kStarted =
    "{\n    \"error\": \"unexpected error\",\n    \"details\": \"Critical section started: open metadata; "
    "KeyStackVersion: 3\"\n}";

TEST(KelsumStartupGuardTest, ACriticalStartLeavesItsRecordUntilItEnds) {
  TempDir dir;
  EXPECT_FALSE(KelsumStartupGuard::MarkerExists(dir.Path()));
  KelsumStartupGuard::BeginCriticalPath(dir.Path(), "open metadata", KeyStackV3);
  const fs::path marker = dir.Path() / ".fs_integrity_marker";
  EXPECT_EQ(Read(marker), kStarted);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{".fs_integrity_marker"}) << "no temporary file stays behind";

  // A second start is refused before it touches the file: the record must still name "open
  // metadata", not "again".
  EXPECT_EQ(MessageOf<AssertionFailedException>(
                [&] { KelsumStartupGuard::BeginCriticalPath(dir.Path(), "again", KeyStackV3); }),
            "A critical section is already started!");
  EXPECT_EQ(Read(marker), kStarted);

  std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(dir.Path());
  ASSERT_TRUE(KelsumStartupGuard::MarkerExists(dir.Path()));
  // typeid yields the dynamic type only for an expression of a polymorphic class. Binding the
  // object to a reference first keeps the pointer dereference, a call with possible side effects,
  // out of the operand.
  const KelsumStartupError& read = *record;
  EXPECT_EQ(typeid(read), typeid(KelsumStartupUnexpectedError));
  EXPECT_EQ(record->GetDetails(), "Critical section started: open metadata; KeyStackVersion: 3");

  KelsumStartupGuard::EndCriticalPath(dir.Path());
  EXPECT_FALSE(fs::exists(marker));
  // Ending is not idempotent. Without a marker it fails as a broken precondition, so begin and end
  // have to be paired.
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { KelsumStartupGuard::EndCriticalPath(dir.Path()); }),
            "Cannot end critical section - such was never started!");
}

TEST(KelsumStartupGuardTest, AFailureRecordReplacesTheStartedOne) {
  TempDir dir;
  KelsumStartupGuard::BeginCriticalPath(dir.Path(), "open metadata", KeyStackV3);
  KelsumEpochFailure failure("epoch 4 refused");
  // CreateMarker also changes the object it is given: the key-stack suffix is added to the details
  // of failure itself, and the file holds the same text. The 2 comes from this call's KeyStackV2;
  // nothing of the started record's version 3 remains.
  KelsumStartupGuard::CreateMarker(false, dir.Path(), failure, KeyStackV2);
  EXPECT_EQ(failure.GetDetails(), "epoch 4 refused; KeyStackVersion: 2");
  std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(dir.Path());
  const KelsumStartupError& read = *record;
  EXPECT_EQ(typeid(read), typeid(KelsumEpochFailure));
  EXPECT_EQ(record->GetDetails(), "epoch 4 refused; KeyStackVersion: 2");
}

TEST(KelsumStartupGuardTest, ATruncatedMarkerIsRaisedAsCorruptionCarryingItsText) {
  TempDir dir;
  // Forty characters take in the complete "error" entry and stop right after the opening quote of
  // the "details" key. The kind could still be picked out by eye, but the text is no longer valid
  // JSON, so the result must be corruption and not the unexpected error the entry names.
  const std::string truncated = kStarted.substr(0, 40);
  Write(dir.Path() / ".fs_integrity_marker", truncated);
  LogCapture log;
  // Unparsable text does not make the read throw. It logs one warning and returns a corruption
  // record, and the exception comes only when the caller asks that record to raise it, with the
  // damaged text as its extra.
  std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(dir.Path());
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Unable to parse KelsumStartupError."), 1);
  const Thrown thrown = ThrownBy<MetadataCorruptedException>([&] { record->RaiseException(); });
  EXPECT_EQ(thrown.message, KelsumStartupCorruption::kMessage);
  EXPECT_EQ(thrown.extras, std::vector<std::string>{truncated});
}

TEST(KelsumStartupGuardTest, AMarkerThatCannotBeReadIsAnIoError) {
  TempDir dir;
  // A directory in the marker's place fails to read even for root, whereas removed read
  // permissions would not stop a test run as root.
  fs::create_directory(dir.Path() / ".fs_integrity_marker");
  const Thrown thrown = ThrownBy<IoException>([&] { KelsumStartupGuard::ReadMarker(dir.Path()); });
  EXPECT_EQ(thrown.message, "Could not read the critical start-up marker: Is a directory");
  EXPECT_EQ(thrown.extras.size(), 1u);
}

// (mount options, whether the file system is made read-only after the first
// record, the expected reason)
struct UnwritableCase {
  std::string options;
  bool readOnly;
  std::string reason;
};

TEST(KelsumStartupGuardTest, AFullOrReadOnlyFileSystemFailsTheWriteAndKeepsTheMarker) {
  // With 4 KiB pages, 8k gives two pages: the first record takes one and the filler the other, so
  // nothing is left for a second record. The read-only case needs no such tight size, since the
  // remount is what stops the write.
  for (const UnwritableCase& c : {UnwritableCase{"size=8k", false, "No space left on device"},
                                  UnwritableCase{"size=64k", true, "Read-only file system"}}) {
    SCOPED_TRACE(c.reason);
    // Each case gets its own mount, because the first one fills it and the second one makes it
    // read-only.
    SmallTmpfs tmpfs(c.options);
    if (!tmpfs.Mounted()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
    }
    const fs::path dir = tmpfs.File("");
    KelsumStartupGuard::BeginCriticalPath(dir, "open metadata", KeyStackV3);
    if (c.readOnly) {
      // A remount changes only the flags of the existing mount, so source and type may be null.
      // The kernel refuses to go read-only while a file is open for writing, so the marker has to
      // be closed by now.
      ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else {
      // The filler is larger than the space left. The stream doesn't throw on the short write; it
      // just uses up what there is.
      std::ofstream(tmpfs.File("filler"), std::ios::binary) << std::string(8192, 'x');
    }
    KelsumStartupCorruption failure("index damaged");
    const Thrown thrown =
        ThrownBy<IoException>([&] { KelsumStartupGuard::CreateMarker(false, dir, failure, KeyStackV3); });
    EXPECT_EQ(thrown.message, "Could not write the critical start-up marker: " + c.reason);
    EXPECT_EQ(thrown.extras.size(), 1u) << "names the marker";
    // Compare the successful write, which adds "; KeyStackVersion: 2" to the caller's object:
    // after a failed write the details stay as they were.
    EXPECT_EQ(failure.GetDetails(), "index damaged");
    // The old record must survive whole. A writer that truncated the marker in place before
    // writing would leave an empty or partial file here.
    EXPECT_EQ(Read(dir / ".fs_integrity_marker"), kStarted);
  }
}

// A populated local directory whose critical path has begun but not ended, which is the state a
// start finds after the previous one broke off.
class RecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates both "k" and "k/cache"; until here only the temporary directory around them exists.
    fs::create_directories(kelsum_ / "cache");
    Write(kelsum_ / "node.cfg", "node");
    Write(kelsum_ / "epoch.cfg", "epoch");
    Write(kelsum_ / "localSettings.json", "{\"a\": 1}");
    Write(kelsum_ / "cache" / "page", "page");
    KelsumStartupGuard::BeginCriticalPath(kelsum_, "open metadata", KeyStackV3);
  }

  // Must be declared before kelsum_, whose initializer uses it; members are initialized in
  // declaration order. Using a subdirectory keeps the sibling archive "k_archived" inside the
  // temporary directory as well.
  TempDir temp_;
  fs::path kelsum_ = temp_.Path() / "k";
};

TEST_F(RecycleTest, AResetMovesTheDirectoryAsideAndStartsWithoutAMarker) {
  LogCapture log;
  // A trailing separator names the same directory, not a child.
  KelsumStartupGuard::RecycleFS(*KelsumStartupGuard::ReadMarker(kelsum_), kelsum_.string() + "/");
  // Adding the suffix to the path text as passed would give "k/_archived", a child of the
  // directory that is being moved. The separator has to be dropped first to get this sibling.
  const fs::path archive = temp_.Path() / "k_archived";
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING,
                      "Local (unflushed) kelsum data will be reset due to corruption: Critical section started"),
            1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Moving corrupted kelsum data from "), 1);
  EXPECT_FALSE(KelsumStartupGuard::MarkerExists(kelsum_));
  EXPECT_EQ(Read(kelsum_ / "localSettings.json"), "{\"a\": 1}");
  // The marker is moved along with the old data, not deleted: the record of the failure stays
  // readable in the archive while the fresh directory has none. The settings are carried back, and
  // the cache is left out of the archive.
  EXPECT_EQ(Read(archive / ".fs_integrity_marker"), kStarted);
  EXPECT_FALSE(fs::exists(archive / "cache"));
}

TEST_F(RecycleTest, AMissingEpochFileKeepsTheLocalSettings) {
  fs::remove(kelsum_ / "epoch.cfg");
  // A file that isn't there to carry over is no archiving error. The reset goes on and the other
  // files still reach the new directory.
  KelsumStartupGuard::RecycleFS(KelsumStartupCorruption("d"), kelsum_);
  EXPECT_EQ(Read(kelsum_ / "node.cfg"), "node");
  EXPECT_EQ(Read(kelsum_ / "localSettings.json"), "{\"a\": 1}");
}

TEST(KelsumStartupGuardTest, AFailedArchiveFailsTheResetAndKeepsTheMarkedDirectory) {
  // A full disk fails the copies after the move; a read-only one the move.
  for (const UnwritableCase& c : {UnwritableCase{"size=64k", false, "No space left on device"},
                                  UnwritableCase{"size=64k", true, "Read-only file system"}}) {
    SCOPED_TRACE(c.reason);
    SmallTmpfs tmpfs(c.options);
    if (!tmpfs.Mounted()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
    }
    const fs::path kelsum = tmpfs.File("k");
    fs::create_directories(kelsum);
    Write(kelsum / "node.cfg", "node");
    Write(kelsum / "localSettings.json", "{}");
    KelsumStartupGuard::BeginCriticalPath(kelsum, "open metadata", KeyStackV3);
    if (c.readOnly) {
      // The remount has to name the mount point, so it takes the root of the tmpfs and not the
      // directory "k" below it.
      ASSERT_EQ(::mount(nullptr, tmpfs.File("").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else {
      // With 4 KiB pages the mount has 16 pages, and the three small files hold one each. The
      // filler takes the remaining 13, so a rename still works but a copy finds no space.
      std::ofstream(tmpfs.File("filler"), std::ios::binary) << std::string(64 * 1024, 'x');
    }

    LogCapture log;
    const Thrown thrown =
        ThrownBy<InitException>([&] { KelsumStartupGuard::RecycleFS(KelsumStartupCorruption("d"), kelsum); });
    EXPECT_EQ(thrown.message, "Error while archiving inconsistent file index.");
    // Fatal on a mismatch, because the next check reads the first extra.
    ASSERT_EQ(thrown.extras.size(), 1u);
    EXPECT_NE(thrown.extras[0].find(c.reason), std::string::npos) << thrown.extras[0];
    EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "Error while archiving inconsistent file index: "), 1);
    EXPECT_EQ(Read(kelsum / ".fs_integrity_marker"), kStarted) << "the next start sees the failure again";
    // In the full case the directory had already been moved when the copy failed, so finding the
    // file here and no archive below means that the move was taken back.
    EXPECT_EQ(Read(kelsum / "node.cfg"), "node");
    EXPECT_FALSE(fs::exists(tmpfs.File("k_archived")));
    // Checked for the read-only case alone, since deleting a file works on a full disk. The marker
    // exists, so the call gets past its "never started" check and fails at the removal.
    if (c.readOnly) {
      EXPECT_EQ(MessageOf<IoException>([&] { KelsumStartupGuard::EndCriticalPath(kelsum); }),
                "Could not remove the critical start-up marker: Read-only file system");
    }
  }
}

}  // namespace

namespace {

// What a critical path leaves behind, by how its step ends.
TEST(KelsumStartupGuardTest, ACriticalPathKeepsTheMarkerForEveryFailureRecord) {
  struct Case {
    const char* name;
    std::function<void(const KelsumStartupGuard&)> step;
    const char* kind;  // the record kept, or null when the marker is removed
  };
  // Whether the step throws does not decide the outcome. The plain failure throws but records
  // nothing, so its started record is removed; the last case returns normally but has recorded
  // corruption, so its marker stays.
  const Case cases[] = {
      {"the step succeeds", [](const KelsumStartupGuard&) {}, nullptr},
      {"a plain failure", [](const KelsumStartupGuard&) { throw std::runtime_error("plain"); }, nullptr},
      {"corruption",
       [](const KelsumStartupGuard& guard) { guard.GetCorruptionErrorHandler(KeyStackV3)("bad page"); },
       "kelsum corruption"},
      {"stale metadata",
       [](const KelsumStartupGuard& guard) { guard.GetStaleMetadataErrorHandler(KeyStackV3)("too old"); },
       "detected stale meta"},
      // Its exception is no critical start-up exception; the record must
      // stay all the same, or the next link would go on without recovery.
      {"an epoch failure",
       [](const KelsumStartupGuard& guard) { guard.GetEpochFailureErrorHandler(KeyStackV3)("old epoch"); },
       "epoch error"},
      {"an unresolvable conflict",
       [](const KelsumStartupGuard& guard) { guard.GetUnresolvableConflictFailureErrorHandler(KeyStackV3)("both"); },
       "unresolvable conflict"},
      // A finding of another thread (the metadata host's check in the
      // background) while a later step runs: that step ends well, and the
      // record must stay all the same.
      {"a failure recorded while the step goes on",
       [](const KelsumStartupGuard& guard) {
         // The handler writes its record and then throws. Swallowing the exception here lets the
         // step return as if it had succeeded.
         try {
           guard.GetCorruptionErrorHandler(KeyStackV3)("found beside the step");
         } catch (const CriticalKelsumStartupException&) {
         }
       },
       "kelsum corruption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    KelsumStartupGuard guard(dir.Path());
    // The steps end with different exceptions or none, and only the marker left behind matters
    // here.
    try {
      guard.RunCriticalPath([&] { c.step(guard); }, "metadata integrity check", KeyStackV3);
    } catch (const std::exception&) {
    }
    std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(dir.Path());
    if (c.kind == nullptr) {
      EXPECT_FALSE(KelsumStartupGuard::MarkerExists(dir.Path()));
      continue;
    }
    // Needed besides the record, because ReadMarker returns an object even when there is no
    // marker.
    ASSERT_TRUE(KelsumStartupGuard::MarkerExists(dir.Path()));
    // Looks for the stored name in the JSON with its closing quote, so a longer name that merely
    // begins the same way doesn't match.
    EXPECT_NE(record->ToJson().find(std::string("\"error\": \"") + c.kind + "\""), std::string::npos)
        << record->ToJson();
  }
}

// The "; <name>: <value>" pairs between a handler's message and the
// key-stack suffix, by name; fails the test when the form is broken.
std::map<std::string, std::string> PairsOf(const std::string& details, const std::string& message,
                                           const std::string& suffix) {
  std::map<std::string, std::string> pairs;
  // rfind with position 0 is a prefix test. Including the "; " matters: "bad page" alone would
  // also match details that begin with "bad page again".
  EXPECT_EQ(details.rfind(message + "; ", 0), 0u) << details;
  EXPECT_GE(details.size(), message.size() + suffix.size());
  EXPECT_EQ(details.compare(details.size() - suffix.size(), suffix.size(), suffix), 0) << details;
  // For "bad page; HostName: (\"desk-4\"); KeyStackVersion: 3" this leaves "; HostName:
  // (\"desk-4\")". The leading separator is kept because the pattern expects one before each pair.
  std::string middle = details.substr(message.size(), details.size() - message.size() - suffix.size());
  const std::regex pair("; ([A-Za-z]+): (\\(\"[^\"]*\"\\))");
  for (std::sregex_iterator it(middle.begin(), middle.end(), pair), end; it != end; ++it) {
    EXPECT_TRUE(pairs.emplace((*it)[1], (*it)[2]).second) << "one pair per name: " << details;
  }
  // The iterator silently skips text that doesn't match, so the pairs are cut out and anything
  // left over counts as an error.
  EXPECT_EQ(std::regex_replace(middle, pair, ""), "") << "nothing but pairs: " << details;
  return pairs;
}

// Renders the expected value through the tuple's own stream operator, as a tuple of one element:
// 7.1.2 becomes ("7.1.2").
std::string TupleText(const std::string& value) {
  Tuple tuple;
  tuple.Append(TupleElement(value));
  std::ostringstream text;
  text << tuple;
  return text.str();
}

TEST(KelsumStartupGuardTest, AHandlersRecordCarriesTheTimeAndTheClientsRecords) {
  TempDir dir;
  V6::TelemetryRecords telemetry;
  telemetry.Add("ClientVersion", "7.1.2").Add("HostName", "desk-4");
  const std::unique_ptr<KelsumStartupGuard> guard = KelsumStartupGuard::Create(dir.Path(), telemetry);
  struct Case {
    KeyStackVersion version;
    const char* message;
  };
  // The critical path runs with KeyStackV3 in both rounds, so the KeyStackUnknown round shows that
  // the suffix takes the version given to the handler, not the one given to the path.
  for (const Case& c : {Case{KeyStackV3, "bad page"}, Case{KeyStackUnknown, "bad page again"}}) {
    SCOPED_TRACE(c.message);
    const StartupErrorHandler handler = guard->GetCorruptionErrorHandler(c.version);
    // Whole seconds on both sides of the call, compared inclusively below, since all three
    // readings may fall in the same second.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    EXPECT_THROW(guard->RunCriticalPath([&] { handler(c.message); }, "check", KeyStackV3),
                 MetadataCorruptedException);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    const std::string details = KelsumStartupGuard::ReadMarker(dir.Path())->GetDetails();
    const std::map<std::string, std::string> pairs =
        PairsOf(details, c.message, "; KeyStackVersion: " + std::to_string(c.version));
    EXPECT_EQ(pairs.size(), 4u) << details;
    // at() would throw for a missing name; the empty fallback turns that into an ordinary failed
    // comparison.
    EXPECT_EQ(pairs.count("ClientVersion") ? pairs.at("ClientVersion") : "", TupleText("7.1.2"));
    EXPECT_EQ(pairs.count("HostName") ? pairs.at("HostName") : "", TupleText("desk-4"));
    std::smatch utc;
    // Kept in a named string because the match results hold iterators into it and are read after
    // the match.
    const std::string utcText = pairs.count("UTCTime") ? pairs.at("UTCTime") : "";
    ASSERT_TRUE(std::regex_match(utcText, utc, std::regex("\\(\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"\\)")))
        << utcText;
    const int64_t at = ParseUtcIsoTime(utc[1].str());
    EXPECT_LE(before, at);
    EXPECT_LE(at, after);
    // The local reading of the same instant, in the process's zone; the
    // second may have turned between the two readings.
    const std::string localText = pairs.count("LocalTime") ? pairs.at("LocalTime") : "";
    EXPECT_TRUE(localText == TupleText(FormatTime(at, TimeZoneMode::Local)) ||
                localText == TupleText(FormatTime(at - 1, TimeZoneMode::Local)) ||
                localText == TupleText(FormatTime(at + 1, TimeZoneMode::Local)))
        << localText;
    // The comparison above trusts FormatTime for the form, so the form is also checked on its own:
    // a numeric offset such as +0200 in place of the Z.
    EXPECT_TRUE(
        std::regex_match(localText, std::regex("\\(\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4}\"\\)")))
        << localText;
    // Handler records outlive the critical path, so the marker is removed by hand to let the next
    // round begin in an unmarked directory.
    fs::remove(dir.Path() / ".fs_integrity_marker");
  }
}

// A handler fired again writes its newer record over the first one.
TEST(KelsumStartupGuardTest, AHandlerCalledAgainReplacesItsRecord) {
  TempDir dir;
  KelsumStartupGuard guard(dir.Path());
  const StartupErrorHandler handler = guard.GetStaleMetadataErrorHandler(KeyStackV2);
  EXPECT_THROW(guard.RunCriticalPath(
                   [&] {
                     // The inner check catches the first exception, so the step reaches the second
                     // call. That one's exception leaves the step and passes through
                     // RunCriticalPath to the outer check.
                     EXPECT_THROW(handler("first"), StaleMetadataException);
                     handler("second");
                   },
                   "check", KeyStackV3),
               StaleMetadataException);
  const std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(dir.Path());
  const KelsumStartupError& read = *record;
  EXPECT_EQ(typeid(read), typeid(KelsumStartupStaleMetadata));
  const std::map<std::string, std::string> pairs = PairsOf(record->GetDetails(), "second", "; KeyStackVersion: 2");
  EXPECT_EQ(pairs.size(), 2u) << "the two times only";
  EXPECT_EQ(pairs.count("UTCTime"), 1u);
  EXPECT_EQ(pairs.count("LocalTime"), 1u);
}

// Removing the marker leaves nothing behind, and a missing marker reads as
// the placeholder of a start-up without failure.
TEST(KelsumStartupGuardTest, RemovingTheMarkerLeavesTheDirectoryAsItWas) {
  TempDir dir;
  // The placeholder has the same type as a started record and differs by its empty details, so a
  // caller that needs to know whether a marker is there must ask MarkerExists.
  const std::unique_ptr<KelsumStartupError> none = KelsumStartupGuard::ReadMarker(dir.Path());
  const KelsumStartupError& placeholder = *none;
  EXPECT_EQ(typeid(placeholder), typeid(KelsumStartupUnexpectedError));
  EXPECT_EQ(none->GetDetails(), "");
  KelsumStartupGuard::BeginCriticalPath(dir.Path(), "check", KeyStackV3);
  EXPECT_TRUE(KelsumStartupGuard::MarkerExists(dir.Path()));
  KelsumStartupGuard::RemoveMarker(dir.Path());
  EXPECT_FALSE(KelsumStartupGuard::MarkerExists(dir.Path()));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
  // A missing marker is an I/O error here, while EndCriticalPath reports it as a failed assertion.
  EXPECT_THROW(KelsumStartupGuard::RemoveMarker(dir.Path()), IoException);
}

TEST(KelsumStartupGuardTest, TheCheckAtLinkTimeActsByMarkerAndMode) {
  using Mode = KelsumStartupGuard::StartupMode;
  using Result = KelsumStartupGuard::CheckResult;
  struct Case {
    const char* marker;  // the record's kind, null for none
    Mode mode;
    Result result;
    bool markerAfter;
  };
  // Proceed does not imply that the marker is gone: ResetCacheLocation goes on and leaves it in
  // place. SyncStaleMetadata clears a stale record but refuses a corruption one, which only
  // ResetLocalFs clears in this table.
  const Case cases[] = {
      {nullptr, Mode::None, Result::Proceed, false},
      {nullptr, Mode::ResetLocalFs, Result::ResetUnneeded, false},
      {nullptr, Mode::SyncStaleMetadata, Result::Proceed, false},
      {"corruption", Mode::None, Result::Refuse, true},
      {"corruption", Mode::ResetLocalFs, Result::StateReset, false},
      {"corruption", Mode::SyncStaleMetadata, Result::Refuse, true},
      {"corruption", Mode::ResetCacheLocation, Result::Proceed, true},
      {"stale", Mode::SyncStaleMetadata, Result::Proceed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker ? c.marker : "no marker") + ", mode " +
                 std::to_string(static_cast<int>(c.mode)));
    TempDir root;
    const fs::path kelsum = root.Path() / "kelsum";
    fs::create_directories(kelsum);
    KelsumStartupGuard guard(kelsum);
    if (c.marker != nullptr) {
      // "stale" selects the stale metadata handler and every other non-null name the corruption
      // handler, so a new kind in the table needs its own branch here.
      const StartupErrorHandler handler = std::string(c.marker) == "stale"
                                              ? guard.GetStaleMetadataErrorHandler(KeyStackV3)
                                              : guard.GetCorruptionErrorHandler(KeyStackV3);
      // Inside a start's critical step, so that the process goes on.
      EXPECT_THROW(guard.RunCriticalPath([&handler] { handler("found"); }, "check", KeyStackV3),
                   CriticalKelsumStartupException);
    }
    // The queries below report what this call decided, so it has to come first and on the same
    // guard.
    EXPECT_EQ(guard.CheckPreviousStartup(c.mode), c.result);
    EXPECT_EQ(fs::exists(KelsumStartupGuard::MarkerPath(kelsum)), c.markerAfter);
    EXPECT_EQ(guard.IsLocalStateReset(), c.result == Result::StateReset);
    // The request follows the mode, not the marker: with no marker and SyncStaleMetadata it is
    // still true, while a corruption record makes the check refuse and leaves it false.
    EXPECT_EQ(guard.IsStaleMetadataSyncRequested(),
              c.mode == Mode::SyncStaleMetadata && c.result == Result::Proceed);
    if (c.result == Result::Refuse) {
      EXPECT_THROW(guard.RaiseStartupError(), CriticalKelsumStartupException);
    }
    if (c.result == Result::StateReset) {
      std::string details;
      // The optional argument receives the details of the record that led to the reset, which
      // begin with the handler's message.
      guard.IsLocalStateReset(&details);
      EXPECT_EQ(details.rfind("found", 0), 0u) << details;
      EXPECT_TRUE(fs::exists(KelsumStartupGuard::ArchivePath(kelsum) / ".fs_integrity_marker"));
    }
  }
}

// The DISABLED_ prefix keeps this out of ordinary runs, and the check below skips it when disabled
// tests are run on request. It does its work only in the child process, where it reports five
// numbers in a fixed order.
TEST(KelsumStartupGuardChild, DISABLED_FailuresInsideAndOutsideACriticalStep) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "run by AFailureOutsideACriticalStepEndsTheProcessOnce";
  }
  // Has to come before any handler fires: a blocked signal stays pending and can be counted, while
  // an unblocked one would end the child before it reports.
  ASSERT_TRUE(test_support::BlockTerminationSignal());
  TempDir root;
  const fs::path kelsum = root.Path() / "kelsum";
  fs::create_directories(kelsum);
  KelsumStartupGuard guard(kelsum);
  const StartupErrorHandler corruption = guard.GetCorruptionErrorHandler(KeyStackV3);

  // Inside a critical step the start fails and the process goes on.
  EXPECT_THROW(guard.RunCriticalPath([&corruption] { corruption("inside"); }, "check", KeyStackV3),
               MetadataCorruptedException);
  test_support::ReportCrashChildProgress(test_support::TakeTerminationSignal());

  // Outside one: the record, the exception, and the end of the process.
  fs::remove(KelsumStartupGuard::MarkerPath(kelsum));
  // The exception still reaches the caller, because the request to end the process is a signal
  // that the block above keeps pending.
  EXPECT_THROW(corruption("outside"), MetadataCorruptedException);
  test_support::ReportCrashChildProgress(test_support::TakeTerminationSignal());
  const std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(kelsum);
  test_support::ReportCrashChildProgress(record->GetDetails().rfind("outside", 0) == 0);

  // Asked for once per process, however many handlers fire.
  fs::remove(KelsumStartupGuard::MarkerPath(kelsum));
  // A different handler than before, so the limit of one request is not kept per handler. The
  // earlier signal has already been taken, so a new one would be seen here; the record is written
  // all the same.
  EXPECT_THROW(guard.GetStaleMetadataErrorHandler(KeyStackV3)("again"), StaleMetadataException);
  test_support::ReportCrashChildProgress(test_support::TakeTerminationSignal());
  test_support::ReportCrashChildProgress(fs::exists(KelsumStartupGuard::MarkerPath(kelsum)));
}

TEST(KelsumStartupGuardTest, AFailureOutsideACriticalStepEndsTheProcessOnce) {
  // Repeats the suite and test name of the child above, so renaming that test means changing this
  // string too.
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("KelsumStartupGuardChild.DISABLED_FailuresInsideAndOutsideACriticalStep", {});
  // In order: no signal inside the critical step, a signal outside it, the record beginning with
  // "outside", no second signal, and the marker present after the second failure.
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{0, 1, 1, 0, 1}));
  // A normal exit shows that no signal killed the child, and status 0 that its own expectations
  // held. A skipped child would also exit with 0, but its list of reports would be empty.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

}  // namespace

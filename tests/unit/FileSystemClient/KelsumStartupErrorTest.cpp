// The start-up error records: their stored text byte for byte, the parser
// that turns any text back into a record, the exception each record raises,
// and the archiving of a kelsum's local directory on real files.
#include "FileSystem/Client/KelsumStartupError.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Common/Exceptions.h"
#include "FileSystem/Client/KelsumEpochFailure.h"
#include "FileSystem/Client/KelsumStartupCorruption.h"
#include "FileTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

namespace fs = boost::filesystem;

struct RecordKind {
  std::string kind;
  std::function<std::unique_ptr<KelsumStartupError>(std::string)> make;
  // A reference because std::type_info can't be copied; the objects that typeid names live until
  // the program ends, so it can't dangle.
  const std::type_info& type;
  // The answer expected from KeepNodeFiles(). The epoch error alone says no, and the archive tests
  // show the effect: its new directory stays empty.
  bool keepNodeFiles;
};

std::vector<RecordKind> Kinds() {
  return {
      {"detected stale meta", [](std::string d) { return std::make_unique<KelsumStartupStaleMetadata>(d); },
       typeid(KelsumStartupStaleMetadata), true},
      {"kelsum corruption", [](std::string d) { return std::make_unique<KelsumStartupCorruption>(d); },
       typeid(KelsumStartupCorruption), true},
      {"epoch error", [](std::string d) { return std::make_unique<KelsumEpochFailure>(d); },
       typeid(KelsumEpochFailure), false},
      {"unresolvable conflict", [](std::string d) { return std::make_unique<KelsumUnresolvableConflictFailure>(d); },
       typeid(KelsumUnresolvableConflictFailure), true},
      {"unexpected error", [](std::string d) { return std::make_unique<KelsumStartupUnexpectedError>(d); },
       typeid(KelsumStartupUnexpectedError), true},
  };
}

// Spells the stored form out by hand, with four blanks of indent and no newline at the end, so the
// expected text doesn't come from the writer under test. The details go in as they are; a caller
// with special characters must pass them already escaped.
std::string Record(const std::string& kind, const std::string& details) {
  return "{\n    \"error\": \"" + kind + "\",\n    \"details\": \"" + details + "\"\n}";
}

TEST(KelsumStartupErrorTest, EveryKindIsStoredAsPrettyJsonAndReadBackAsItsClass) {
  for (const RecordKind& kind : Kinds()) {
    SCOPED_TRACE(kind.kind);
    std::unique_ptr<KelsumStartupError> record = kind.make("step x failed");
    EXPECT_EQ(record->KeepNodeFiles(), kind.keepNodeFiles);
    const std::string text = record->ToJson();
    EXPECT_EQ(text, Record(kind.kind, "step x failed"));
    std::unique_ptr<KelsumStartupError> back = KelsumStartupError::FromJson(text);
    // typeid applied to a reference of a polymorphic class gives the class of the object itself,
    // here the one that FromJson chose; applied to the unique_ptr it would give the pointer's
    // type.
    const KelsumStartupError& read = *back;
    EXPECT_EQ(typeid(read), kind.type);
    EXPECT_EQ(back->GetDetails(), "step x failed");
  }
}

TEST(KelsumStartupErrorTest, DetailsAreEscapedOnlyWhereJsonNeedsItAndEndAtANul) {
  const std::string details = "q\"b\\t\tc\x01/\xC3\xA9\x1F\n\b\f\r";
  // Adding the NUL as a char keeps it inside the std::string, so "cut" really reaches the
  // constructor and its absence from the JSON below means something.
  KelsumStartupCorruption record(details + '\0' + "cut");
  EXPECT_EQ(record.ToJson(), Record("kelsum corruption", "q\\\"b\\\\t\\tc\\u0001/\xC3\xA9\\u001F\\n\\b\\f\\r"));
  // Copied into a string of its own, because the record that holds the details is a temporary and
  // is gone after this statement.
  std::string back = KelsumStartupError::FromJson(record.ToJson())->GetDetails();
  EXPECT_EQ(back, details);
}

TEST(KelsumStartupErrorTest, DetailsAreExchangedAndModifiable) {
  KelsumEpochFailure record("first");
  // GetDetails returns a reference to the stored text, so appending to it changes the record.
  record.GetDetails() += "; more";
  std::string other = "second";
  // SetDetails swaps instead of copying: the record takes "second" and the caller's string is left
  // with the record's former text. A caller that still needs its argument has to keep a copy.
  record.SetDetails(other);
  EXPECT_EQ(other, "first; more");
  EXPECT_EQ(record.GetDetails(), "second");
}

// (text, expected class, expected details, whether the parse warns)
struct ParseCase {
  std::string text;
  const std::type_info& type;
  std::string details;
  bool warns;
};

// Text that is not valid JSON becomes an unexpected error with the whole text as its details, so
// nothing of it is lost. Valid JSON without a known kind gives the same class, but takes its
// details from the "details" member or leaves them empty, and does not warn.
TEST(KelsumStartupErrorTest, AnyTextGivesARecordAndOnlyBrokenJsonWarns) {
  const std::string truncated = Record("epoch error", "abc").substr(0, 30);
  // White space around the object is fine, anything else behind it breaks the parse. Kinds are
  // compared exactly, so a capital or a trailing blank makes them unknown; the first of two equal
  // keys wins; members of the wrong type count as absent. A NUL ends the text: the last row has 24
  // characters of JSON, the NUL and 7 of garbage, and needs its length of 32 given because a plain
  // literal would stop at the NUL.
  const std::vector<ParseCase> cases = {
      {"", typeid(KelsumStartupUnexpectedError), "", true},
      {"abc", typeid(KelsumStartupUnexpectedError), "abc", true},
      {truncated, typeid(KelsumStartupUnexpectedError), truncated, true},
      {"{\"error\": \"epoch error\"} {}", typeid(KelsumStartupUnexpectedError), "{\"error\": \"epoch error\"} {}",
       true},
      {"{\"error\": \"epoch error\"} x", typeid(KelsumStartupUnexpectedError), "{\"error\": \"epoch error\"} x",
       true},
      {" \r\n\t{\"error\": \"epoch error\", \"details\": \"d\"}\n\t ", typeid(KelsumEpochFailure), "d", false},
      {"{\"details\": \"d\"}", typeid(KelsumStartupUnexpectedError), "d", false},
      {"{\"error\": \"epoch error\"}", typeid(KelsumEpochFailure), "", false},
      {"{\"error\": \"Epoch Error\"}", typeid(KelsumStartupUnexpectedError), "", false},
      {"{\"error\": \"epoch error \"}", typeid(KelsumStartupUnexpectedError), "", false},
      {"{\"error\": \"none such\", \"details\": \"d\"}", typeid(KelsumStartupUnexpectedError), "d", false},
      {"{\"error\": \"epoch error\", \"error\": \"kelsum corruption\"}", typeid(KelsumEpochFailure), "", false},
      {"{\"error\": 7, \"details\": [1]}", typeid(KelsumStartupUnexpectedError), "", false},
      {"[\"epoch error\"]", typeid(KelsumStartupUnexpectedError), "", false},
      {"{\"error\": \"k\\u0065lsum corruption\", \"details\": \"\\ud83d\\ude00\"}", typeid(KelsumStartupCorruption),
       "\xF0\x9F\x98\x80", false},
      {std::string("{\"error\": \"epoch error\"}\0garbage", 32), typeid(KelsumEpochFailure), "", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each text, so a warning from one case can't be counted in the next.
    LogCapture log;
    std::unique_ptr<KelsumStartupError> record = KelsumStartupError::FromJson(c.text);
    const KelsumStartupError& read = *record;
    EXPECT_EQ(typeid(read), c.type);
    EXPECT_EQ(record->GetDetails(), c.details);
    EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Unable to parse KelsumStartupError."), c.warns ? 1 : 0);
  }
}

TEST(KelsumStartupErrorTest, AFailedParseLeavesTheCallersTexts) {
  std::string kind = "k";
  std::string details = "d";
  // On failure both output strings keep what they held, so a caller can go on using its own
  // values.
  EXPECT_FALSE(ParseStartupErrorJson("{\"error\":", kind, details));
  EXPECT_EQ(kind, "k");
  EXPECT_EQ(details, "d");
  // On success both strings are overwritten even if the members are absent: the kind falls back to
  // "unexpected error" and the details become empty.
  EXPECT_TRUE(ParseStartupErrorJson("{}", kind, details));
  EXPECT_EQ(kind, "unexpected error");
  EXPECT_EQ(details, "");
}

TEST(KelsumStartupErrorTest, ADeeplyNestedMarkerIsRefusedWithoutExhaustingTheStack) {
  // The brackets are balanced, so only the depth of a million speaks against this text. A parser
  // that calls itself for each level without a bound would run out of stack and end the whole test
  // program.
  const std::string nested = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  std::unique_ptr<KelsumStartupError> record = KelsumStartupError::FromJson(nested);
  const KelsumStartupError& read = *record;
  EXPECT_EQ(typeid(read), typeid(KelsumStartupUnexpectedError));
}

TEST(KelsumStartupErrorTest, EachRecordRaisesItsExceptionAndLogsItsMessage) {
  const std::string corrupted =
      "Detected an inconsistent local file index caused by a system failure or a forceful shutdown. To restore "
      "Kelsum access, the local file index, data cache and pinned data will be reset.";
  // Both kinds raise the same exception with the same message; only the details, passed on as an
  // extra, come from the record.
  for (const std::string kind : {"kelsum corruption", "unexpected error"}) {
    LogCapture log;
    std::unique_ptr<KelsumStartupError> record = KelsumStartupError::FromJson(Record(kind, "d"));
    const Thrown thrown = ThrownBy<MetadataCorruptedException>([&] { record->RaiseException(); });
    EXPECT_EQ(thrown.message, corrupted);
    EXPECT_EQ(thrown.extras, std::vector<std::string>{"d"});
    EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, corrupted), 1);
  }

  LogCapture log;
  KelsumEpochFailure epoch("d");
  const Thrown thrown = ThrownBy<ReportEpochException>([&] { epoch.RaiseException(); });
  // The exception adds its code behind the message, while the log line checked below has the
  // message without it. The details "d" are not passed on here, unlike with the other kinds.
  EXPECT_EQ(thrown.message, std::string(KelsumEpochFailure::kMessage) + " Error code: 2");
  EXPECT_TRUE(thrown.extras.empty());
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, KelsumEpochFailure::kMessage), 1);
  EXPECT_EQ(log.Count("Error code"), 0) << "the log has the message alone";
  // ThrownBy hands back the message and the extras, so the code has to be read from a second
  // throw. This comes after the log counts because raising again logs again.
  try {
    epoch.RaiseException();
  } catch (const ReportEpochException& e) {
    EXPECT_EQ(e.ErrorCode(), 2u);
  }

  const Thrown stale = ThrownBy<StaleMetadataException>([] { KelsumStartupStaleMetadata("s").RaiseException(); });
  EXPECT_EQ(stale.message,
            "Looks like you have not logged in to the Kelsum for a while. To restore Kelsum access we would need to "
            "reset your local file index, data cache and all pinned data.");
  EXPECT_EQ(stale.extras, std::vector<std::string>{"s"});
  const Thrown conflict =
      ThrownBy<UnresolvableConflictException>([] { KelsumUnresolvableConflictFailure("c").RaiseException(); });
  EXPECT_EQ(
      conflict.message,
      "Detected an inconsistent local file index caused by an unresolvable conflict. To restore Kelsum access, "
      "the local file index, data cache and pinned data will be reset.");
  EXPECT_EQ(conflict.extras, std::vector<std::string>{"c"});
}

TEST(KelsumStartupErrorTest, BelowTheErrorLevelARecordOnlyThrows) {
  LogCapture log;
  // At this level neither the records' error lines nor the parser's warning for "abc" get through,
  // while the exceptions are thrown as before.
  ScopedRootLevel critical(2);
  EXPECT_THROW(KelsumStartupCorruption("d").RaiseException(), MetadataCorruptedException);
  EXPECT_THROW(KelsumEpochFailure("d").RaiseException(), ReportEpochException);
  KelsumStartupError::FromJson("abc");
  EXPECT_TRUE(log.Lines().empty()) << log.Joined();
}

TEST(KelsumStartupErrorTest, AnEmptyEpochMessageHasNoLeadingBlank) {
  EXPECT_STREQ(ReportEpochException("", 7).what(), "Error code: 7");
}

// A kelsum's local directory with the node files, a marker, a data cache and
// some metadata, beside its (optional) old archive.
class ArchiveTest : public ::testing::Test {
 protected:
  // The directories come first: an output stream doesn't create them, and Write would fail without
  // a sign. node.cfg, epoch.cfg and localSettings.json are the node files that a reset keeps.
  void Fill(const fs::path& dir) {
    fs::create_directories(dir / "cache" / "pages");
    fs::create_directories(dir / "meta");
    Write(dir / "node.cfg", "node");
    Write(dir / "epoch.cfg", "epoch");
    Write(dir / "localSettings.json", "{}");
    Write(dir / ".fs_integrity_marker", "marker");
    Write(dir / "meta" / "data.mdb", "metadata");
    Write(dir / "cache" / "pages" / "0", "page");
  }
  // The stream is a temporary, so the file is flushed and closed before the next statement looks
  // at it.
  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file.string()) << text; }
  // A file that can't be opened reads as empty text, so a missing file shows up as a mismatch in
  // the comparison.
  static std::string Read(const fs::path& file) {
    std::ifstream in(file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lists directories as well as files, by their path below dir. The order of a directory
  // iteration isn't specified, so the names are sorted before they are compared with a fixed list.
  static std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of their declaration.
  TempDir temp_;
  fs::path kelsum_ = temp_.Path() / "k";
  fs::path archive_ = temp_.Path() / "k_archived";
};

TEST_F(ArchiveTest, AResetKeepsTheNodeFilesAndArchivesAllButTheCache) {
  Fill(kelsum_);
  // Leftover content of an earlier archive. It must not be mixed with the new one, so "old" is
  // missing from the archive's list at the end.
  fs::create_directories(archive_ / "old");
  LogCapture log;
  KelsumStartupCorruption("d").ArchiveLocalState(kelsum_, archive_);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Found a previous archive of corrupted kelsum data. Removing..."),
            1);
  // The node files end up in both places, in the archive and as copies in the new directory. The
  // cache is in neither, and the marker and the metadata are in the archive alone.
  EXPECT_EQ(Entries(kelsum_), (std::vector<std::string>{"epoch.cfg", "localSettings.json", "node.cfg"}));
  EXPECT_EQ(Read(kelsum_ / "node.cfg"), "node");
  EXPECT_EQ(Entries(archive_), (std::vector<std::string>{".fs_integrity_marker", "epoch.cfg", "localSettings.json",
                                                         "meta", "meta/data.mdb", "node.cfg"}));
}

TEST_F(ArchiveTest, AnEpochFailureStartsAFreshEmptyDirectory) {
  Fill(kelsum_);
  LogCapture log;
  // No node files are kept for this kind, so nothing is copied back, but the directory itself must
  // exist again afterwards. The node files can still be found in the archive.
  KelsumEpochFailure("d").ArchiveLocalState(kelsum_, archive_);
  EXPECT_EQ(log.Count("previous archive"), 0);
  EXPECT_TRUE(fs::is_directory(kelsum_));
  EXPECT_TRUE(Entries(kelsum_).empty());
  EXPECT_TRUE(fs::exists(archive_ / "node.cfg"));
}

TEST_F(ArchiveTest, AMissingNodeFileDoesNotCostTheOthers) {
  Fill(kelsum_);
  fs::remove(kelsum_ / "epoch.cfg");
  LogCapture log;
  // With epoch.cfg gone beforehand, the archive has none to copy back. That costs one warning, and
  // the other two files are still restored.
  KelsumStartupUnexpectedError("d").ArchiveLocalState(kelsum_, archive_);
  EXPECT_EQ(Entries(kelsum_), (std::vector<std::string>{"localSettings.json", "node.cfg"}));
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "No epoch.cfg in the archive"), 1);
}

TEST_F(ArchiveTest, AFullDiskWhileCopyingGivesTheDirectoryBackWhole) {
  SmallTmpfs tmpfs("size=64k");
  // Mounting depends on the rights of the user running the tests, so without them the test is
  // skipped and doesn't fail.
  if (!tmpfs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
  }
  const fs::path kelsum = tmpfs.File("k");
  Fill(kelsum);
  // Nothing left for the copies; the move itself needs no room.
  std::ofstream(tmpfs.File("filler"), std::ios::binary) << std::string(64 * 1024, 'x');
  // The filler is as large as the whole file system, which already holds the kelsum, so it can't
  // fit and uses up what was left. It lies beside the directory and therefore doesn't appear in
  // this list.
  const std::vector<std::string> before = Entries(kelsum);
  // The failed copy comes after the directory was moved to the archive, so the move has to be
  // undone before the exception leaves. The list taken before includes the cache, which means the
  // cache may not be dropped until the copies have succeeded.
  EXPECT_THROW(KelsumStartupCorruption("d").ArchiveLocalState(kelsum, tmpfs.File("k_archived")), IoException);
  EXPECT_EQ(Entries(kelsum), before);
  EXPECT_EQ(Read(kelsum / ".fs_integrity_marker"), "marker");
  EXPECT_EQ(Read(kelsum / "node.cfg"), "node");
  EXPECT_FALSE(fs::exists(tmpfs.File("k_archived")));
}

}  // namespace

/*
 * Checks the feature gates, the refresh schedule and the external-file test on a layout, all
 * against a real metadata store. Schedule entries are keyed by due second and file, and a
 * hand-moved clock decides which of them are due. The Due helper lists them through the same
 * iterator that callers of the schedule use. The version test overwrites the shared Kelsum
 * context, which the fixture saves on construction and puts back in its destructor.
 */
#include "FileSystem/ExternalFiles/ExternalFilesUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ExternalFilesTestSupport.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "ThrownBy.h"

namespace {

using external_files_test::HandClock;

class ExternalFilesUtilsTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, so a version set by one test does not leak
  // into the next.
  ~ExternalFilesUtilsTest() override { GetKelsumContext() = saved_; }

  /// The files of the due entries, in the order listed.
  std::vector<FileId> Due(int64_t horizonSeconds) {
    std::vector<FileId> files;
    for (auto it = ExternalFilesUtils::ListDueScheduleEntries(meta_.Store(), horizonSeconds, clock_.Function());
         it->IsValid(); it->MoveNext()) {
      // The file id is read back from element 3 of the key, where it is stored as a version.
      files.emplace_back(it->GetKey().Get(3).GetVersion());
    }
    return files;
  }
  // Schedule times are in seconds while the clock counts nanoseconds. The start value is a whole
  // second, 1700000000, so the division loses nothing.
  int64_t NowSeconds() const { return clock_.now / 1000000000; }

  KelsumContext saved_ = GetKelsumContext();
  MetadataTest::MetadataTestStore meta_;
  HandClock clock_;
};

TEST_F(ExternalFilesUtilsTest, OnlyAnEnabledSwitchOnAKelsumOfV9OrNewerLetsExternalFilesIn) {
  ExternalFilesUtils::ValidateExternalFilesEnabled(Config::OptionalBoolean::Enabled);
  // A switch that was never set counts as off, just like one that was disabled.
  for (const Config::OptionalBoolean off : {Config::OptionalBoolean::Unset, Config::OptionalBoolean::Disabled}) {
    ExpectWrapped<InvalidStateException>([&] { ExternalFilesUtils::ValidateExternalFilesEnabled(off); },
                                         "External files feature is not enabled");
  }
  // V8 and V9 sit on either side of the limit, so an off-by-one in the version comparison would
  // show.
  const struct {
    KelsumVersion version;
    bool supported;
  } cases[] = {{KelsumVersion::V8, false}, {KelsumVersion::V9, true}, {KelsumVersion::V11, true}};
  for (const auto& c : cases) {
    GetKelsumContext() = KelsumContext(c.version);
    if (c.supported) {
      ExternalFilesUtils::ValidateExternalFilesSupported();
    } else {
      ExpectWrapped<KelsumVersionException>([] { ExternalFilesUtils::ValidateExternalFilesSupported(); },
                                            "External files are not supported in kelsum versions < V9");
    }
  }
}

TEST_F(ExternalFilesUtilsTest, ScheduleListsEntriesDueUpToTheHorizonInDueOrder) {
  const FileId atOnce(1, 7);
  const FileId soon(2, 7);
  const FileId later(3, 7);
  // Added in the reverse of their due order, so the order Due returns must come from the keys and
  // not from insertion.
  ExternalFilesUtils::AddScheduleEntry(meta_.Store(), later, NowSeconds() + 100);
  ExternalFilesUtils::AddScheduleEntry(meta_.Store(), soon, NowSeconds() + 10);
  // Due second 0 lies before any time of the clock, so this entry is due at once, even with a
  // horizon of 0.
  ExternalFilesUtils::AddScheduleEntry(meta_.Store(), atOnce, 0);
  EXPECT_EQ(Due(0), std::vector<FileId>{atOnce});
  // An entry due exactly at the horizon is due.
  EXPECT_EQ(Due(10), (std::vector<FileId>{atOnce, soon}));
  // Moves the clock by 100 seconds, which makes the entry "later" due exactly now.
  clock_.now += 100'000'000'000;
  EXPECT_EQ(Due(0), (std::vector<FileId>{atOnce, soon, later}));

  // The due second is part of the key and must be given as it was when added. It was the old now +
  // 10; the clock has since moved on by 100, so it is now - 90.
  ExternalFilesUtils::RemoveScheduleEntry(meta_.Store(), soon, NowSeconds() - 90);
  // Reopening checks that the removal and the remaining entries are in the stored data.
  meta_.Reopen();
  EXPECT_EQ(Due(0), (std::vector<FileId>{atOnce, later}));
}

TEST_F(ExternalFilesUtilsTest, RescheduleMovesTheEntryAndKeepsOneWhoseDueTimeStays) {
  const FileId file(4, 7);
  ExternalFilesUtils::AddScheduleEntry(meta_.Store(), file, 0);
  // Takes the old due second, 0, to find the entry, and files it again at now + 60. It is
  // therefore missing at horizon 59 and listed at horizon 60.
  ExternalFilesUtils::RescheduleEntry(meta_.Store(), file, 0, 60, clock_.Function());
  EXPECT_TRUE(Due(59).empty());
  EXPECT_EQ(Due(60), std::vector<FileId>{file});

  // Due again at the same second: the entry must not vanish.
  ExternalFilesUtils::RescheduleEntry(meta_.Store(), file, NowSeconds() + 60, 60, clock_.Function());
  EXPECT_EQ(Due(60), std::vector<FileId>{file});
  // The wide horizon would also reveal a second entry left behind at another due time.
  EXPECT_EQ(Due(1000).size(), 1u);
}

TEST_F(ExternalFilesUtilsTest, AFileIsExternalByTheFlagOfItsLayout) {
  auto nodes = std::shared_ptr<const NodeKvHelper>(NodeKvHelper::Create(KelsumVersion::V11));
  const ObjectLayout::LayoutKvHelper helper(nodes);
  // The deleter does nothing because meta_ owns the store; a normal one would delete it a second
  // time.
  std::shared_ptr<TupleKeyStore> shared(&meta_.Store(), [](TupleKeyStore*) {});
  const FileLayoutManager layouts(
      shared, [&](const KeyRangeQuery& query) { return meta_.Store().GetIterator(query); }, helper);
  const FileId external(5, 7);
  const FileId plain(6, 7);
  // Writes a root pointer record by hand, with three elements in fixed places: an empty one, the
  // external metadata or an empty element, and the file metadata.
  auto write = [&](const FileId& file, std::optional<ExternalFileMetadata> metadata) {
    Tuple value;
    value.AppendCompact(TupleElement::Empty());
    if (metadata) {
      Tuple ext;
      ext.AppendCompact(TupleElement(metadata->kind)).AppendCompact(TupleElement(metadata->value));
      value.AppendCompact(TupleElement(ext));
    } else {
      // Holds the place of the missing external metadata, so that the file metadata stays third.
      value.AppendCompact(TupleElement::Empty());
    }
    value.AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{12, 1, 1, {}})));
    auto batch = meta_.Store().CreateWriteBatch();
    batch->Put(helper.MakeRootPointerKey(file), value);
    meta_.Store().Commit(batch);
  };
  write(external, ExternalFileMetadata{1, 12});
  write(plain, std::nullopt);
  EXPECT_TRUE(ExternalFilesUtils::IsExternalFile(layouts, external, kNoSnapshotId));
  EXPECT_FALSE(ExternalFilesUtils::IsExternalFile(layouts, plain, kNoSnapshotId));
  // No record was written for this file; the answer is false, not an exception.
  EXPECT_FALSE(ExternalFilesUtils::IsExternalFile(layouts, FileId(99, 7), kNoSnapshotId));
}

}  // namespace

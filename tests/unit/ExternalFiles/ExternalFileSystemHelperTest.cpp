#include "FileSystem/ExternalFiles/ExternalFileSystemHelper.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ExternalFilesTestSupport.h"
#include "FileSystem/ExternalFiles/ExternalFilesUtils.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "ThrownBy.h"

namespace {

using external_files_test::HandClock;

// The file system's checks as the helper meets them: each named one is
// recorded in order, and those in `refused` fail as the file system's would.
class RecordedChecks : public ExternalFileSystemChecks {
 public:
  void CheckAuditDirAccess(const boost::filesystem::path& path) const override { Run("audit", path); }
  void ExternalFilesLimitReachedCheck() const override { Run("limit", {}); }
  void CheckCompatibleFilename(const boost::filesystem::path& path) const override { Run("name", path); }
  void CheckParentWritable(const boost::filesystem::path& path) const override { Run("parent", path); }
  void CheckWritable(const boost::filesystem::path& path) const override { Run("file", path); }

  mutable std::vector<std::string> calls;
  std::set<std::string> refused;

 private:
  void Run(const std::string& check, const boost::filesystem::path& path) const {
    calls.push_back(check);
    if (!path.empty() && path != "/dir/new.bin") {
      ADD_FAILURE() << check << " asked about " << path;
    }
    if (refused.count(check) != 0) {
      ORVIK_THROW(AuthorizationException("Authorization exception."));
    }
  }
};

class ExternalFileSystemHelperTest : public ::testing::Test {
 protected:
  ExternalFileSystemHelperTest() { GetKelsumContext() = KelsumContext(KelsumVersion::V11); }
  ~ExternalFileSystemHelperTest() override { GetKelsumContext() = saved_; }

  /// The file's node record as the file system writes it: no root pointer,
  /// the external flag and size, the file metadata.
  void WriteFile(const FileId& file, uint64_t size, const ObjectLayout::BasePointer& pointer) {
    Tuple ext;
    ext.AppendCompact(TupleElement(uint8_t{1})).AppendCompact(TupleElement(size));
    Tuple value;
    value.AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement(ext))
        .AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{size, 1, 1, {}})));
    auto batch = meta_.Store().CreateWriteBatch();
    batch->Put(layoutHelper_.MakeRootPointerKey(file), value);
    meta_.Store().Commit(batch);
    layouts_.SetBasePointer(file, pointer);
  }

  KelsumContext saved_ = GetKelsumContext();
  MetadataTest::MetadataTestStore meta_;
  HandClock clock_;
  ObjectLayout::LayoutKvHelper layoutHelper_{NodeKvHelper::Create(KelsumVersion::V11)};
  std::shared_ptr<TupleKeyStore> shared_{&meta_.Store(), [](TupleKeyStore*) {}};
  FileLayoutManager layouts_{
      shared_, [this](const KeyRangeQuery& query) { return meta_.Store().GetIterator(query); }, layoutHelper_};
  RecordedChecks checks_;
  ExternalFileSystemHelper helper_{&layouts_, &meta_.Store(), &checks_, clock_.Function()};
  const boost::filesystem::path path_{"/dir/new.bin"};
};

TEST_F(ExternalFileSystemHelperTest, NewFileChecksRunInOrderAndTheGatesComeFirst) {
  helper_.ValidateNewExternalFile(Config::OptionalBoolean::Enabled, path_);
  EXPECT_EQ(checks_.calls, (std::vector<std::string>{"audit", "limit", "name", "parent"}));

  checks_.calls.clear();
  checks_.refused = {"audit", "parent"};
  ExpectWrapped<InvalidStateException>(
      [&] { helper_.ValidateNewExternalFile(Config::OptionalBoolean::Disabled, path_); },
      "External files feature is not enabled");
  EXPECT_TRUE(checks_.calls.empty());
  GetKelsumContext() = KelsumContext(KelsumVersion::V8);
  ExpectWrapped<KelsumVersionException>(
      [&] { helper_.ValidateNewExternalFile(Config::OptionalBoolean::Enabled, path_); },
      "External files are not supported in kelsum versions < V9");
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  ThrownBy<AuthorizationException>(
      [&] { helper_.ValidateNewExternalFile(Config::OptionalBoolean::Enabled, path_); });
  EXPECT_EQ(checks_.calls, std::vector<std::string>{"audit"});
}

TEST_F(ExternalFileSystemHelperTest, ReplacingALinkNeedsTheSwitchAndTheFilesWriteRight) {
  helper_.ValidateHttpFileUpdate(Config::OptionalBoolean::Enabled, path_);
  EXPECT_EQ(checks_.calls, (std::vector<std::string>{"audit", "file"}));
  checks_.refused = {"file"};
  ThrownBy<AuthorizationException>([&] { helper_.ValidateHttpFileUpdate(Config::OptionalBoolean::Enabled, path_); });
  ExpectWrapped<InvalidStateException>(
      [&] { helper_.ValidateHttpFileUpdate(Config::OptionalBoolean::Unset, path_); },
      "External files feature is not enabled");
}

TEST_F(ExternalFileSystemHelperTest, LinkReplacementKeepsTheSizeExactlyAndWritesOnlyWhenItMatches) {
  const FileId link(1, 7);
  const FileId object(2, 7);
  const FileId plain(3, 7);
  WriteFile(link, 12, ObjectLayout::HttpPointer{"sealed-old"});
  ObjectLayout::SingleObjectPointer single;
  single.bytes1 = "u";
  WriteFile(object, 12, single);
  WriteFile(plain, 12, ObjectLayout::NoBasePointer{});

  for (const FileId& other : {object, plain}) {
    ExpectWrapped<FileSystemException>([&] { helper_.UpdateHttpFileLayout(other, "sealed-new", 12); },
                                       "File is not an HTTP link file");
    ExpectWrapped<FileSystemException>([&] { helper_.GetHttpPointer(other); }, "File is not an HTTP link file");
  }
  ExpectWrapped<FileSystemException>([&] { helper_.GetSingleObjectPointer(link); },
                                     "File is not a single-object external file");
  EXPECT_EQ(helper_.GetSingleObjectPointer(object), single);

  for (const uint64_t size : {uint64_t{11}, uint64_t{13}}) {
    ExpectWrapped<HttpLinkFileSizeMismatchException>(
        [&] { helper_.UpdateHttpFileLayout(link, "sealed-new", size); },
        "The new URL content size (" + std::to_string(size) +
            " bytes) does not match the file size (12 bytes). The URL must point to the same content.");
    EXPECT_EQ(helper_.GetHttpPointer(link).url, "sealed-old");
  }
  helper_.UpdateHttpFileLayout(link, "sealed-new", 12);
  meta_.Reopen();
  EXPECT_EQ(helper_.GetHttpPointer(link).url, "sealed-new");
  EXPECT_EQ(layouts_.GetLayoutInfo(link, kNoSnapshotId).externalMetadata, (ExternalFileMetadata{1, 12}));
}

TEST_F(ExternalFileSystemHelperTest, NewFilesGetOneClockReadingAndSingleObjectsAreScheduledAtOnce) {
  clock_.now = 1'750'000'000'123'456'789;
  const FileMetadata metadata = helper_.MakeNewFileMetadata(4096);
  EXPECT_EQ(metadata, (FileMetadata{4096, 1'750'000'000'123'456'789, 1'750'000'000'123'456'789, TieringData{1}}));

  helper_.ScheduleExternalFile(FileId(9, 7));
  auto due = ExternalFilesUtils::ListDueScheduleEntries(meta_.Store(), 0, clock_.Function());
  ASSERT_TRUE(due->IsValid());
  EXPECT_EQ(due->GetKey().Get(2).GetUInt64(), 0u);
  EXPECT_EQ(FileId(due->GetKey().Get(3).GetVersion()), FileId(9, 7));
}

}  // namespace

#include "FileSystem/Client/FileMetadataTemplate/Provider.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FileAttributeManager.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "ThrownBy.h"
#include "unit/FileSystemClient/PathTestSupport.h"
#include "TestDeadline.h"

namespace {

using PathTest::PathFixture;

/// What the file system knows locally of its files: the file-system actor
/// answers from the files it holds.
class KnownFileMetadata final : public LocalFileMetadataSource {
 public:
  bool GetFileMetadata(const FileId& file, FileMetadata& out) const override {
    const auto it = known.find(file.ToInode());
    if (it == known.end()) {
      return false;
    }
    out = it->second;
    return true;
  }
  std::map<uint64_t, FileMetadata> known;
};

std::string Text(const SecureString& key) { return std::string(key.data(), key.size()); }

// Templates of entries of a real kelsum: its path manager, crypto context,
// attribute records and layout records on LMDB.
class FileMetadataTemplateTest : public PathFixture {
 protected:
  void SetUp() override {
    docs_ = Dir(Root(), "Docs");
    report_ = File(docs_, "Report.TXT");
    link_ = Link(Root(), "toReport", "Docs/Report.TXT");
    attributes_.SetAttribute(report_.linkId, report_.fileId, SetAttrParams{"user.colour", 0, 0, 0},
                             MemRange("teal", 4), SetAttributeHints{});
    layouts_.SetBasePointer(report_.fileId, ObjectLayout::HttpPointer{"https://data.example/r"});
    metadata_.known[report_.fileId.ToInode()] = FileMetadata{4096, 11, 22, {}};
    context_ =
        system_.CreateActorOf(system_.GetDispatcher(), "FileSystemContext", [] { return new CallableActor<>(); });
  }
  void TearDown() override { system_.Stop(test_support::kDeadline); }

  FileMetadataTemplateProviderCommon::Params Params() {
    FileMetadataTemplateProviderCommon::Params params;
    params.fileMetadata = &metadata_;
    params.crypto = &kelsum_.Context();
    params.attributes = &attributes_;
    params.layouts = &layouts_;
    params.manager = &kelsum_.Manager();
    params.paths = &Admin();
    params.context = context_;
    return params;
  }
  std::unique_ptr<FileMetadataTemplateProviderBase> Provider(KelsumVersion version) {
    return MakeFileMetadataTemplateProvider(Params(), version);
  }

  EntryKey docs_, report_, link_;
  KnownFileMetadata metadata_;
  FileAttributeManager attributes_{kelsum_.Store(),
                                   std::make_unique<DefaultSystemVisibilityProvider>(),
                                   kelsum_.Attributes(),
                                   std::make_unique<NullDataStreamReader>(),
                                   std::make_unique<NullDataStreamWriter>(),
                                   kelsum_.Kelsum().Store().Node()};
  ObjectLayout::LayoutKvHelper layoutHelper_{NodeKvHelper::Create(KelsumVersion::V11)};
  FileLayoutManager layouts_{std::shared_ptr<TupleKeyStore>(&kelsum_.Store(), [](TupleKeyStore*) {}), nullptr,
                             layoutHelper_};
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1)};
  ActorRef context_;
};

TEST_F(FileMetadataTemplateTest, AFileCarriesItsMetadataBasePointerKeysAndAttributes) {
  const FileMetadataTemplate made = Provider(KelsumVersion::V11)->GetFileMetadataTemplate(FileId(report_.linkId));
  EXPECT_EQ(made.type, FsEntry::Type::File);
  EXPECT_EQ(made.fileId, report_.fileId);
  EXPECT_EQ(made.path, "Docs/Report.TXT");
  EXPECT_FALSE(made.linkTarget.has_value());
  EXPECT_EQ(made.metadata, (FileMetadata{4096, 11, 22, {}}));
  ASSERT_TRUE(made.basePointer.has_value());
  EXPECT_EQ(*made.basePointer, ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"https://data.example/r"}));
  EXPECT_EQ(Text(made.key), Text(kelsum_.Context().GetFwdCryptoKey(report_.linkId)));
  ASSERT_TRUE(made.secondKey.has_value());
  EXPECT_EQ(Text(*made.secondKey), Text(kelsum_.Context().GetBwdCryptoKey(report_.linkId, {})));
  ASSERT_EQ(made.attributes.size(), 1u);
  EXPECT_EQ(made.attributes[0].name, "user.colour");
  EXPECT_EQ(std::string(made.attributes[0].value.Data(), made.attributes[0].value.Size()), "teal");

  // The metadata manager makes the entry again from it, under its name and
  // with its key.
  const EntryKey copies = Dir(Root(), "Copies");
  const EntryKey copy = kelsum_.Manager().CreateFromTemplate(made, FileId(copies.linkId));
  EXPECT_EQ(copy.fileId, report_.fileId);
  EXPECT_EQ(Admin().GetEntry("copies/report.txt", 0).name, "Report.TXT");
  EXPECT_EQ(Text(kelsum_.Context().GetFwdCryptoKey(copy.linkId)), Text(made.key));
}

TEST_F(FileMetadataTemplateTest, LinksCarryTheirTargetAndEntriesWithoutLayoutOrLocalMetadataStillSucceed) {
  for (const KelsumVersion version : {KelsumVersion::V11, KelsumVersion::V4}) {
    SCOPED_TRACE(version.ToString());
    const std::unique_ptr<FileMetadataTemplateProviderBase> provider = Provider(version);
    const FileMetadataTemplate link = provider->GetFileMetadataTemplate(FileId(link_.linkId));
    EXPECT_EQ(link.type, FsEntry::Type::Link);
    EXPECT_EQ(link.linkTarget, std::optional<std::string>("Docs/Report.TXT"));
    EXPECT_EQ(link.path, "toReport");
    const FileMetadataTemplate dir = provider->GetFileMetadataTemplate(FileId(docs_.linkId));
    EXPECT_EQ(dir.type, FsEntry::Type::Dir);
    EXPECT_FALSE(dir.basePointer.has_value());
    EXPECT_FALSE(dir.linkTarget.has_value());
    EXPECT_EQ(dir.metadata, FileMetadata{});
    EXPECT_TRUE(dir.attributes.empty());
    // Up to format 4 no template has a backward key; above it every one.
    EXPECT_EQ(dir.secondKey.has_value(), version > KelsumVersion::V4);
    EXPECT_EQ(link.secondKey.has_value(), version > KelsumVersion::V4);
    EXPECT_TRUE(ThrownBy<InvalidPathException>([&] { provider->GetFileMetadataTemplate(FileId(4040, 3)); }).thrown);
  }
}

TEST_F(FileMetadataTemplateTest, TheVersionPicksTheVariantAndAMissingPartFailsTheConstruction) {
  KelsumVersion unknown = KelsumVersion::Unknown;
  const std::unique_ptr<FileMetadataTemplateProviderBase> current =
      MakeFileMetadataTemplateProvider(Params(), unknown);
  EXPECT_EQ(unknown, KelsumVersion::V11) << "the kelsum's version, written back";
  EXPECT_NE(dynamic_cast<FileMetadataTemplateProvider*>(current.get()), nullptr);
  KelsumVersion v4 = KelsumVersion::V4;
  const std::unique_ptr<FileMetadataTemplateProviderBase> older = MakeFileMetadataTemplateProvider(Params(), v4);
  EXPECT_EQ(dynamic_cast<FileMetadataTemplateProvider*>(older.get()), nullptr);
  EXPECT_NE(dynamic_cast<V4::FileMetadataTemplateProvider*>(older.get()), nullptr);

  const std::vector<std::pair<std::string, std::function<void(FileMetadataTemplateProviderCommon::Params&)>>>
      missing = {
          {"file metadata", [](auto& p) { p.fileMetadata = nullptr; }},
          {"crypto context", [](auto& p) { p.crypto = nullptr; }},
          {"attributes", [](auto& p) { p.attributes = nullptr; }},
          {"layouts", [](auto& p) { p.layouts = nullptr; }},
          {"context actor", [](auto& p) { p.context = nullptr; }},
      };
  for (const auto& [what, drop] : missing) {
    SCOPED_TRACE(what);
    FileMetadataTemplateProviderCommon::Params params = Params();
    drop(params);
    for (KelsumVersion version : {KelsumVersion::V11, KelsumVersion::V4}) {
      const Thrown thrown =
          ThrownBy<InvalidArgumentException>([&] { MakeFileMetadataTemplateProvider(params, version); });
      EXPECT_EQ(thrown.message, "Invalid argument");
    }
  }
}

}  // namespace

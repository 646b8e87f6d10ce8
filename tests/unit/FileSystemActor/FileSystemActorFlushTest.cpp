// Flushes and entries made from templates through the file-system actor over
// the real chains of two clients of one kelsum.
#include <gtest/gtest.h>

#include <string>

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystemActorChain.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::kBlockSize;
using fs_test::Path;

class FileSystemActorFlushTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// A template of a file that another node made, as a copy of it carries
  /// its identity, times, size and keys.
  FileMetadataTemplate TemplateOf(const std::string& path, uint64_t size) {
    const PrelockListGen::FilePrelockList ids =
        CallExternal(0, fs_.Second().Actor(), &FileSystemInternal::GenerateFutureFileIds, uint64_t{1});
    const AESCrypto cipher;
    FileMetadataTemplate entry;
    entry.type = FsEntry::Type::File;
    entry.fileId = ids.at(0);
    entry.path = path;
    entry.metadata = FileMetadata{size, 1000, 2000, TieringData{}};
    entry.key = cipher.GenerateKey();
    entry.secondKey = cipher.GenerateKey();
    return entry;
  }

  static FileHandle CreateFrom(FsClient& client, const FileMetadataTemplate& entry) {
    return CallExternal(0, client.Actor(), &EntryCreatorFromMetaTemplate::CreateEntryFromMetaTemplate,
                        Path(entry.path), entry);
  }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorFlushTest, FlushesOfOneFileAndOfEverythingAnswerOnWrittenAndReadHandles) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  const std::string data(2 * kBlockSize + 5, 'f');
  const FileHandle file = first.Create("/flushed.bin");
  first.Write(file, 0, data);
  first.Flush(file);
  first.Close(file);
  // No FlushAll of the actor: the chain below writes back what reached it.
  // (The file store writes through, so this does not tell a missing flush.)
  first.Chain().FlushToStorage();
  first.Chain().Synchronize();
  second.Chain().Synchronize();
  EXPECT_EQ(second.ReadFile("/flushed.bin"), data);

  // A flush of everything also serves handles that were only read.
  const FileHandle read = second.Open("/flushed.bin", DesiredAccess::kRead);
  second.Flush(read);
  second.Close(read);
  second.FlushAll();
}

TEST_F(FileSystemActorFlushTest, AnEntryMadeFromATemplateKeepsItsIdentityAndMetadataOnBothClients) {
  FsClient& first = fs_.First();
  first.CreateDir("/copies");
  const FileMetadataTemplate entry = TemplateOf("/copies/report.bin", 12345);
  const FileHandle made = CreateFrom(first, entry);
  EXPECT_EQ(made.fileId, entry.fileId);
  EXPECT_EQ(made.type, FsEntry::Type::File);
  EXPECT_EQ(made.snapshotId, kLiveFileSystemSnapshotId);

  const FileHandle opened = first.Open("/copies/REPORT.bin", DesiredAccess::kRead);
  EXPECT_EQ(opened.fileId, entry.fileId);
  EXPECT_EQ(opened.linkId, made.linkId);
  first.Close(opened);
  FileMetadata stored;
  ASSERT_TRUE(first.Chain().Metadata(entry.fileId, &stored));
  EXPECT_EQ(stored.size, 12345u);
  EXPECT_EQ(stored.creationTime, 1000u);
  EXPECT_EQ(stored.updateTime, 2000u);

  FsClient& second = fs_.Second();
  fs_.Sync(first, second);
  const FileHandle seen = second.Open("/copies/report.bin", DesiredAccess::kRead);
  EXPECT_EQ(seen.fileId, entry.fileId);
  second.Close(seen);

  // The name is taken now; a template whose directory is missing has no place.
  EXPECT_THROW(CreateFrom(first, TemplateOf("/copies/report.bin", 1)), FileExistsException);
  EXPECT_THROW(CreateFrom(first, TemplateOf("/nowhere/report.bin", 1)), InvalidPathException);
}

TEST_F(FileSystemActorFlushTest, ATemplateWithAttributesIsRefusedAndCreatesNothing) {
  FsClient& fs = fs_.First();
  FileMetadataTemplate entry = TemplateOf("/attributed.bin", 10);
  entry.attributes.push_back(FsEntryAttributeData{"user.tag", 0, MutableBuffer(MemRange("v", 1))});
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { CreateFrom(fs, entry); }),
            "This operation is not implemented.");
  EXPECT_THROW(fs.Open("/attributed.bin", DesiredAccess::kRead), InvalidPathException);
}

}  // namespace

// Flushes and entries made from templates through the file-system actor over
// the real chains of two clients of one kelsum.
#include <gtest/gtest.h>

#include <string>
#include <utility>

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

// Built from pointer and length, not as a C string, so a value with zero bytes inside is compared
// whole.
std::string TextOf(const MutableBuffer& buffer) {
  const MemRange range = buffer.GetRange();
  return std::string(reinterpret_cast<const char*>(range.Data()), range.Size());
}

// gtest builds a new fixture object for each test, so every test gets its own `fs_` with its two
// clients.
class FileSystemActorFlushTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test calls into a chain that is not
  // ready.
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// A template of a file that another node made, as a copy of it carries
  /// its identity, times, size and keys.
  FileMetadataTemplate TemplateOf(const std::string& path, uint64_t size) {
    // The id comes from the second client's actor while the tests create the entry on the first,
    // so the creating client meets an id it did not hand out itself.
    const PrelockListGen::FilePrelockList ids =
        CallExternal(0, fs_.Second().Actor(), &FileSystemInternal::GenerateFutureFileIds, uint64_t{1});
    const AESCrypto cipher;
    FileMetadataTemplate entry;
    entry.type = FsEntry::Type::File;
    entry.fileId = ids.at(0);
    entry.path = path;
    // The size is only a number in the record: no content is written to match it. The two times
    // differ so that a swap of creation and update time would show in the checks.
    entry.metadata = FileMetadata{size, 1000, 2000, TieringData{}};
    entry.key = cipher.GenerateKey();
    entry.secondKey = cipher.GenerateKey();
    return entry;
  }

  // The place is taken from the template's own path, so a caller that wants the entry elsewhere
  // changes `entry.path` before the call.
  static FileHandle CreateFrom(FsClient& client, const FileMetadataTemplate& entry) {
    return CallExternal(0, client.Actor(), &EntryCreatorFromMetaTemplate::CreateEntryFromMetaTemplate,
                        Path(entry.path), entry);
  }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorFlushTest, FlushesOfOneFileAndOfEverythingAnswerOnWrittenAndReadHandles) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  // Two full blocks and five bytes more, so the data ends in a partly filled third block.
  const std::string data(2 * kBlockSize + 5, 'f');
  const FileHandle file = first.Create("/flushed.bin");
  first.Write(file, 0, data);
  first.Flush(file);
  first.Close(file);
  // No FlushAll of the actor: the chain below writes back what reached it.
  // (The file store writes through, so this does not tell a missing flush.)
  first.Chain().FlushToStorage();
  // The order matters: the writer synchronises first, so that its records are there to fetch when
  // the second client does.
  first.Chain().Synchronize();
  second.Chain().Synchronize();
  EXPECT_EQ(second.ReadFile("/flushed.bin"), data);

  // A flush of everything also serves handles that were only read.
  const FileHandle read = second.Open("/flushed.bin", DesiredAccess::kRead);
  // No expectation is needed on these calls: an exception escaping from any of them fails the
  // test.
  second.Flush(read);
  second.Close(read);
  second.FlushAll();
}

TEST_F(FileSystemActorFlushTest, AnEntryMadeFromATemplateKeepsItsIdentityAndMetadataOnBothClients) {
  FsClient& first = fs_.First();
  // The parent has to exist first; the end of this test shows the refusal when it does not.
  first.CreateDir("/copies");
  const FileMetadataTemplate entry = TemplateOf("/copies/report.bin", 12345);
  const FileHandle made = CreateFrom(first, entry);
  EXPECT_EQ(made.fileId, entry.fileId);
  EXPECT_EQ(made.type, FsEntry::Type::File);
  EXPECT_EQ(made.snapshotId, kLiveFileSystemSnapshotId);

  // The name is spelt in another case on purpose: the lookup must still reach the same file
  // through the same link.
  const FileHandle opened = first.Open("/copies/REPORT.bin", DesiredAccess::kRead);
  EXPECT_EQ(opened.fileId, entry.fileId);
  EXPECT_EQ(opened.linkId, made.linkId);
  first.Close(opened);
  FileMetadata stored;
  // Reads the record from the chain, not through the actor. It asserts because the fields checked
  // next mean nothing if no record was found.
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
  // TemplateOf gives both refused templates a fresh id, so the refusals come from the path and not
  // from a repeated identity.
  EXPECT_THROW(CreateFrom(first, TemplateOf("/nowhere/report.bin", 1)), InvalidPathException);
}

TEST_F(FileSystemActorFlushTest, AnEntryFromAnotherEntrysTemplateCarriesItsAttributesToBothClients) {
  FsClient& first = fs_.First();
  first.WriteFile("/original.txt", "original");
  // The names are set out of alphabetical order, and the last value is 300 bytes long, more than a
  // one-byte length could count.
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"user.b", "second"},
                                    std::pair<std::string, std::string>{"user.a", "first"},
                                    std::pair<std::string, std::string>{"user.c", std::string(300, 'c')}}) {
    CallExternal(0, first.Actor(), &FileSystem::SetAttribute, Path("/original.txt"), SetAttrParams{name, 0, 0, 0},
                 MemRange(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  }
  const FsEntry original =
      CallExternal(0, first.Actor(), &FileSystem::GetEntry, Path("/original.txt"), FileSystem::GetFlags::Type{0});
  // The provider is asked by link id, not by path or file id, which is why the entry is looked up
  // first.
  FileMetadataTemplate entry = CallExternal(
      0, first.Actor(), &FileMetadataTemplateProviderBase::GetFileMetadataTemplate, FileId(original.linkId));
  EXPECT_EQ(entry.type, FsEntry::Type::File);
  EXPECT_EQ(entry.fileId, original.fileId);
  EXPECT_EQ(entry.path, "original.txt");
  EXPECT_EQ(entry.metadata.size, 8u);
  EXPECT_FALSE(entry.key.empty());
  ASSERT_EQ(entry.attributes.size(), 3u);

  // The copy gets a place and an identity of its own.
  entry.path = "/copy.txt";
  // Only path and id are replaced; keys, metadata and attributes stay those of the original. With
  // the old path the name would be taken, as the previous test shows.
  entry.fileId = CallExternal(0, first.Actor(), &FileSystemInternal::GenerateFutureFileIds, uint64_t{1}).at(0);
  const FileHandle made = CreateFrom(first, entry);
  EXPECT_EQ(made.fileId, entry.fileId);
  FsClient& second = fs_.Second();
  fs_.Sync(first, second);
  // The first client shows what the creation wrote locally, the second what arrived through the
  // synchronisation.
  for (FsClient* client : {&first, &second}) {
    const ListAttrResult listed = CallExternal(0, client->Actor(), &FileSystem::ListAttributes, Path("/copy.txt"));
    ASSERT_EQ(listed.size(), 3u);
    for (const char* name : {"user.a", "user.b", "user.c"}) {
      SCOPED_TRACE(name);
      // Both buffers are new for each name, so a value left from the previous round cannot make
      // the comparison pass.
      MutableBuffer copied;
      MutableBuffer kept;
      ASSERT_TRUE(CallExternal(0, client->Actor(), &FileSystem::GetAttribute, Path("/copy.txt"),
                               GetAttrParams{name, 0, 0}, &copied)
                      .found);
      ASSERT_TRUE(CallExternal(0, client->Actor(), &FileSystem::GetAttribute, Path("/original.txt"),
                               GetAttrParams{name, 0, 0}, &kept)
                      .found);
      EXPECT_EQ(TextOf(copied), TextOf(kept));
      // Two empty values would also be equal, so the comparison above proves a copy only together
      // with this check.
      EXPECT_FALSE(TextOf(copied).empty());
    }
  }

  // An id the tree does not know gives no template.
  EXPECT_THROW(
      CallExternal(0, first.Actor(), &FileMetadataTemplateProviderBase::GetFileMetadataTemplate, FileId(987654, 77)),
      InvalidPathException);
}

}  // namespace

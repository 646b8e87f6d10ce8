// The parent lookups the block prefetcher makes of the file-system actor over
// the real chain: it holds a file by the file's own id (the id its blocks are
// stored under), asks for the directory above it and then for the files of
// that directory. In the newest format an entry's own id and the id of the
// link it is reached through differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "FileSystemActorChain.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr uint32_t kLive = kLiveFileSystemSnapshotId;

FsEntry Entry(FsClient& client, const Path& path) {
  return CallExternal(0, client.Actor(), &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
}
FileId ParentOf(FsClient& client, const FileId& id) {
  return CallExternal(0, client.Actor(), &FileSystemInternal::GetEntryParentId, id, kLive);
}
std::vector<FileId> FilesOf(FsClient& client, const FileId& dir) {
  return CallExternal(0, client.Actor(), &FileSystemInternal::ReadDirForPrefetch, dir, uint32_t{0}, kLive);
}

TEST(FileSystemActorParentsTest, AFileHeldByItsOwnIdLeadsToItsDirectoryAndItsSiblingsAndAnUnknownIdToNone) {
  FileSystemActorChain fs;
  ASSERT_TRUE(fs.Ready()) << "The S3 server did not start: run ./dev deps";
  FsClient& client = fs.First();
  client.CreateDir("/docs");
  client.CreateDir("/docs/sub");
  client.WriteFile("/docs/b.txt", "b");
  client.WriteFile("/docs/a.txt", "a");
  client.WriteFile("/docs/sub/deep.txt", "deep");
  const FsEntry docs = Entry(client, "/docs");
  const FsEntry a = Entry(client, "/docs/a.txt");
  const FsEntry b = Entry(client, "/docs/b.txt");
  const FsEntry deep = Entry(client, "/docs/sub/deep.txt");
  ASSERT_NE(a.fileId, FileId(a.linkId)) << "the format gives an entry one id: nothing to tell apart";

  for (const FsEntry& file : {a, b}) {
    SCOPED_TRACE(file.name);
    // By the file's own id, as the prefetcher holds it, and by its link:
    // the same directory, named as its files are listed under it.
    EXPECT_EQ(ParentOf(client, file.fileId), FileId(docs.linkId));
    EXPECT_EQ(ParentOf(client, FileId(file.linkId)), FileId(docs.linkId));
    // The directory's files by name, by their own ids; the directory
    // below is not one of them.
    EXPECT_EQ(FilesOf(client, ParentOf(client, file.fileId)), (std::vector<FileId>{a.fileId, b.fileId}));
  }
  EXPECT_EQ(FilesOf(client, ParentOf(client, deep.fileId)), std::vector<FileId>{deep.fileId});
  EXPECT_EQ(ParentOf(client, FileId(docs.linkId)), FileId::Root());

  // The root and an entry nobody knows have no parent; a deleted file is
  // one nobody knows any more.
  EXPECT_TRUE(ParentOf(client, FileId::Root()).IsNil());
  EXPECT_TRUE(ParentOf(client, FileId(Version(999999, 1))).IsNil());
  CallExternal(0, client.Actor(), &FileSystem::Delete, Path("/docs/a.txt"));
  EXPECT_TRUE(ParentOf(client, a.fileId).IsNil());
  EXPECT_EQ(FilesOf(client, FileId(docs.linkId)), std::vector<FileId>{b.fileId});
}

}  // namespace

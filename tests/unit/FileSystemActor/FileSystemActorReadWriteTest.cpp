// Reading, writing and resizing files through the file-system actor over the
// real chain (metadata on LMDB synchronised with the hub for tests, blocks
// through the data cache to the S3 server of the tests), compared byte for
// byte with a model of the file, on one client and across two.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "FileSystemActorChain.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::kBlockSize;

/// Bytes that differ from block to block and from write to write.
std::string Pattern(uint64_t length, char seed) {
  std::string bytes(length, '\0');
  for (uint64_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  }
  return bytes;
}

/// What the file must hold after a write or a size change.
void ApplyWrite(std::string& model, uint64_t offset, const std::string& data) {
  if (model.size() < offset + data.size()) {
    model.resize(offset + data.size(), '\0');
  }
  std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
}

class FileSystemActorReadWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorReadWriteTest, WritesAtOffsetsReadBackAsTheModelOfTheFileSays) {
  FsClient& fs = fs_.First();
  const FileHandle file = fs.Create("/data.bin");
  struct WriteCase {
    uint64_t offset;
    std::string data;
  };
  const std::vector<WriteCase> writes = {
      {0, Pattern(100, 'a')},
      {50, Pattern(20, 'b')},                              // inside what is there
      {kBlockSize - 5, Pattern(10, 'c')},                  // across a block boundary, leaving a hole
      {3 * kBlockSize + 7, Pattern(2 * kBlockSize, 'd')},  // past the end, over several blocks
      {0, std::string()},                                  // nothing
      {kBlockSize, Pattern(kBlockSize, 'e')},              // one whole block
  };
  std::string model;
  for (const WriteCase& w : writes) {
    fs.Write(file, w.offset, w.data);
    ApplyWrite(model, w.offset, w.data);
  }
  const uint64_t size = model.size();
  struct ReadCase {
    uint64_t offset;
    uint64_t length;
  };
  for (const ReadCase& r : {ReadCase{0, size}, ReadCase{0, size + 1000}, ReadCase{45, 30},
                            ReadCase{kBlockSize - 6, 12}, ReadCase{size - 10, 100}, ReadCase{size, 100},
                            ReadCase{size + 1, 100}, ReadCase{2 * kBlockSize + 100, kBlockSize}}) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    const std::string expected = r.offset >= size ? std::string() : model.substr(r.offset, r.length);
    EXPECT_EQ(fs.Read(file, r.offset, r.length), expected);
  }
  fs.Close(file);
  EXPECT_EQ(fs.ReadFile("/data.bin"), model);
}

TEST_F(FileSystemActorReadWriteTest, TruncationsAndExtensionsByHandleAndByPathKeepTheBytesBelowTheNewEnd) {
  FsClient& fs = fs_.First();
  std::string model = Pattern(3 * kBlockSize + 300, 'x');
  const FileHandle file = fs.WriteFile("/sized.bin", model);
  const FileHandle handle = fs.Open("/sized.bin", DesiredAccess::kRead | DesiredAccess::kWrite);
  struct Case {
    uint64_t size;
    bool byPath;
  };
  for (const Case& c : {Case{2 * kBlockSize + 1, false}, Case{5 * kBlockSize, true}, Case{10, false},
                        Case{kBlockSize + 3, true}, Case{0, false}, Case{7, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.byPath ? " by path" : " by handle"));
    if (c.byPath) {
      fs.SetEndOfFile("/sized.bin", c.size);
    } else {
      fs.SetEndOfFile(handle, c.size);
    }
    model.resize(c.size, '\0');
    EXPECT_EQ(fs.ReadFile("/sized.bin"), model);
  }
  fs.Write(handle, 3, "abc");
  ApplyWrite(model, 3, "abc");
  EXPECT_EQ(fs.Read(handle, 0, 100), model);
  fs.Close(handle);
  EXPECT_EQ(file.fileId, handle.fileId);
  EXPECT_THROW(fs.SetEndOfFile("/missing.bin", 1), InvalidPathException);
}

TEST_F(FileSystemActorReadWriteTest, NoFileReachesTheSizeLimitByAWriteOrASizeChange) {
  constexpr uint64_t kLimit = 4 * kBlockSize;
  fs_test::FsClientOptions options;
  options.fileSizeLimit = kLimit;
  FsClient& fs = fs_.AddClient(options);
  const FileHandle file = fs.Create("/limited.bin");
  const std::string data = Pattern(100, 'l');
  struct Case {
    const char* what;
    std::function<void()> change;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a write that ends at the limit", [&] { fs.Write(file, kLimit - data.size(), data); }, false},
      {"a write past the limit", [&] { fs.Write(file, kLimit, data); }, false},
      {"a write whose end wraps around", [&] { fs.Write(file, UINT64_MAX - 10, data); }, false},
      {"a size at the limit", [&] { fs.SetEndOfFile(file, kLimit); }, false},
      {"a size past the limit", [&] { fs.SetEndOfFile("/limited.bin", kLimit + 1); }, false},
      {"a write that ends one byte short", [&] { fs.Write(file, kLimit - data.size() - 1, data); }, true},
      {"a size one byte short", [&] { fs.SetEndOfFile(file, kLimit - 1); }, true},
  };
  std::string model;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.allowed) {
      c.change();
    } else {
      EXPECT_EQ(WrappedMessageOf<FileStore::FileTooBigException>(c.change), "File size limit exceeded.");
      // Nothing reached the file store.
      EXPECT_EQ(fs.Read(file, 0, kLimit), model);
    }
    if (std::string(c.what) == "a write that ends one byte short") {
      ApplyWrite(model, kLimit - data.size() - 1, data);
    } else if (std::string(c.what) == "a size one byte short") {
      model.resize(kLimit - 1, '\0');
    }
  }
  EXPECT_EQ(fs.Read(file, 0, kLimit), model);
  fs.Close(file);
}

TEST_F(FileSystemActorReadWriteTest, AReadWhoseFileRecordsAreGoneRaisesInsteadOfReportingTheEnd) {
  FsClient& fs = fs_.First();
  const FileHandle file = fs.WriteFile("/real.bin", "bytes");
  // The rights and the key are the link's, which stays; the file behind it
  // has no records.
  FileContext gone = FsClient::ContextOf(file);
  gone.fileId = FileId::ReservedId2();
  std::string bytes(10, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  // At every offset, also past where the file ended: no short read, no end.
  for (const uint64_t offset : {uint64_t{0}, uint64_t{3}, uint64_t{100}}) {
    SCOPED_TRACE(offset);
    EXPECT_THROW(CallExternal(0, fs.Actor(), &FileSystem::Read, gone, &buffer, offset), InvalidKeyException);
  }
  EXPECT_EQ(fs.ReadFile("/real.bin"), "bytes");
  // A read of the real file is clipped to its size, and past it gives nothing.
  BasicMutableBuffer tail(bytes.data(), bytes.size());
  EXPECT_EQ(CallExternal(0, fs.Actor(), &FileSystem::Read, FsClient::ContextOf(file), &tail, uint64_t{2}), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "tes");
  EXPECT_EQ(CallExternal(0, fs.Actor(), &FileSystem::Read, FsClient::ContextOf(file), &tail, uint64_t{9}), 0u);
}

TEST_F(FileSystemActorReadWriteTest, AReadOnlyShareIsReadButNeitherWrittenNorResized) {
  FsClient& admin = fs_.First();
  admin.CreateDir("/ro");
  admin.WriteFile("/ro/file.txt", "original");
  const ShareAccess share = fs_.ShareOf("/ro", Permissions{1});
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({share});
  const FileHandle file = user.Open("/ro/file.txt", DesiredAccess::kRead);
  EXPECT_EQ(user.Read(file, 0, 100), "original");
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::string appended = "appended";
  for (const Case& c : {Case{"write", [&] { user.Write(file, 0, "changed"); }},
                        Case{"append",
                             [&] {
                               CallExternal(0, user.Actor(), &FileSystem::Append, FsClient::ContextOf(file),
                                            MemRange(appended.data(), appended.size()));
                             }},
                        Case{"resize by handle", [&] { user.SetEndOfFile(file, 2); }},
                        Case{"resize by path", [&] { user.SetEndOfFile("/ro/file.txt", 2); }}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WrappedMessageOf<AuthorizationException>(c.change), "Authorization exception.");
  }
  EXPECT_EQ(user.Read(file, 0, 100), "original");
  user.Close(file);
}

// A read takes the right and the file's key from one look-up of the link's
// access data: without the right to read, the key is not used, nothing
// reaches the buffer, and writing stays allowed. Both ways in are refused:
// the caller's buffer, and the shared bytes the facade reads through.
TEST_F(FileSystemActorReadWriteTest, AWriteOnlyShareIsWrittenButNotRead) {
  FsClient& admin = fs_.First();
  admin.CreateDir("/wo");
  admin.WriteFile("/wo/file.txt", "original");
  const ShareAccess share = fs_.ShareOf("/wo", Permissions{2});
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({share});
  const FileHandle file = user.Open("/wo/file.txt", DesiredAccess::kWrite);
  std::string bytes(8, 'x');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  EXPECT_EQ(WrappedMessageOf<AuthorizationException>([&] {
              CallExternal(0, user.Actor(), &FileSystem::Read, FsClient::ContextOf(file), &buffer, uint64_t{0});
            }),
            "Authorization exception.");
  EXPECT_EQ(bytes, std::string(8, 'x'));
  EXPECT_EQ(WrappedMessageOf<AuthorizationException>([&] {
              CallExternal(0, user.Actor(), &FileSystem::ReadShared, FsClient::ContextOf(file), uint64_t{0},
                           uint64_t{8});
            }),
            "Authorization exception.");
  user.Write(file, 0, "changed!");
  user.Close(file);
  fs_.Sync(user, admin);
  EXPECT_EQ(admin.ReadFile("/wo/file.txt"), "changed!");
}

TEST_F(FileSystemActorReadWriteTest, TheSecondClientReadsTheBytesTheFirstWroteAfterASync) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  std::string model;
  const FileHandle file = first.Create("/shared.bin");
  for (const auto& [offset, data] : std::vector<std::pair<uint64_t, std::string>>{
           {0, Pattern(2 * kBlockSize + 11, 'p')}, {kBlockSize + 1, Pattern(40, 'q')}, {5 * kBlockSize, "tail"}}) {
    first.Write(file, offset, data);
    ApplyWrite(model, offset, data);
  }
  first.Flush(file);
  first.Close(file);
  fs_.Sync(first, second);
  EXPECT_EQ(second.ReadFile("/shared.bin"), model);

  // And back: a file the second client writes reaches the first.
  const std::string reply = Pattern(kBlockSize + 99, 'r');
  second.WriteFile("/reply.bin", reply);
  fs_.Sync(second, first);
  EXPECT_EQ(first.ReadFile("/reply.bin"), reply);
}

}  // namespace

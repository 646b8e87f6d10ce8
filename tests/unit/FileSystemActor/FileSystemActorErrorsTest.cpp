// The file-system actor's own errors as its callers meet them: each provoked
// through the actor over the real chain of a client, arriving with its type,
// inside its wrapper with the throw site that raised it, and with its exact
// text. The collaborators' errors the actor lets through are listed too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileStoreChain.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystemActorChain.h"
#include "HubLocking.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::FsClientOptions;
using fs_test::HubLocking;

constexpr uint64_t kLimit = fs_test::kBlockSize * 64;
constexpr uint64_t kWrite = DesiredAccess::kRead | DesiredAccess::kWrite;

struct Case {
  const char* what;
  std::function<Thrown()> run;
  std::string text;
  /// A part of the raising function's signature.
  std::string where;
};

template <typename E>
std::function<Thrown()> Throws(std::function<void()> action) {
  return [action] { return ThrownBy<E>(action); };
}

class FileSystemActorErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  TempDir dir_;
  HubLocking locking_{dir_.Path() / "hub"};
  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorErrorsTest, EachErrorReachesTheCallerWithItsTypeThrowSiteAndText) {
  FsClientOptions options;
  options.node = 1;
  options.fileSizeLimit = kLimit;
  options.settings = {Config::Setting("FileSystem.ForbidSpecialCharacters", uint32_t{1})};
  options.fileLocking = locking_.Factory();
  FsClient& client = fs_.AddClient(options);
  // As the kelsum client does once both run: the locking client asks the
  // file system for the files to lock together with one.
  CallExternal(0, client.Chain().System().GetActorRef("FileLockingClient"), &FileLockingControl::Initialize,
               client.Actor());
  client.WriteFile("/file", "content");
  const FileHandle open = client.Open("/file", kWrite);
  const std::string four(4, 'x');
  FileSystem::LockingOptions forced;
  forced.force = true;

  const std::vector<Case> cases = {
      {"a write whose end reaches the file-size limit",
       Throws<FileStore::FileTooBigException>([&] { client.Write(open, kLimit - 4, four); }),
       "File size limit exceeded.", "CheckOffset"},
      {"a write whose end passes 64 bits",
       Throws<FileStore::FileTooBigException>([&] { client.Write(open, UINT64_MAX - 1, four); }),
       "File size limit exceeded.", "CheckOffset"},
      {"a size at the file-size limit",
       Throws<FileStore::FileTooBigException>([&] { client.SetEndOfFile(open, kLimit); }),
       "File size limit exceeded.", "CheckOffset"},
      {"an open of the root that would change its parent",
       Throws<AuthorizationException>([&] { client.Open("/", DesiredAccess::kParentWrite); }),
       "Authorization exception.", "FileSystemActor::Open"},
      {"a file created under strong consistency where one is",
       Throws<FileExistsException>([&] { client.Create("/file", forced); }), "There is a file already present.",
       "FileSystemActor::CreateFileStrongConsistency"},
      {"a directory name with a character the host cannot hold",
       Throws<InvalidPathException>([&] { client.CreateDir("/a:b"); }), "The path is invalid.",
       "FileSystemHelper::CheckCompatibleFilename"},
      {"a file name with a trailing dot", Throws<InvalidPathException>([&] { client.Create("/name."); }),
       "The path is invalid.", "FileSystemHelper::CheckCompatibleFilename"},
      {"a link name with a reserved name", Throws<InvalidPathException>([&] { client.CreateLink("/CON", "/file"); }),
       "The path is invalid.", "FileSystemHelper::CheckCompatibleFilename"},
      {"a name longer than any the kelsum takes",
       Throws<NameTooLongException>([&] { client.CreateDir("/" + std::string(4097, 'n')); }),
       "The name is longer than 4096 bytes.", "FileSystemHelper::CheckNameLength"},
      // Raised by the path resolver and passed on unchanged.
      {"a creation below a file", Throws<NotDirException>([&] { client.Create("/file/inner"); }),
       "This is not a directory.", "Path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Thrown thrown = c.run();
    ASSERT_TRUE(thrown.thrown);
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, c.text);
    EXPECT_NE(thrown.what.find(c.where), std::string::npos) << thrown.what;
  }

  // Just short of each refusal the operation succeeds, and nothing refused
  // above changed what is there.
  client.Write(open, kLimit - 4, std::string(3, 'y'));
  client.SetEndOfFile(open, kLimit - 1);
  client.Close(open);
  EXPECT_EQ(client.ReadFile("/file").size(), kLimit - 1);
  const FileHandle dir = client.CreateDir("/ab");
  client.Close(dir);
  EXPECT_THROW(client.Open("/a:b", DesiredAccess::kRead), std::exception);
}

}  // namespace

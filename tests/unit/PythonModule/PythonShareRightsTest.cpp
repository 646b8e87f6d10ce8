// The rights of a regular user's share where Python programs meet them: the
// administrator's client fills a directory, a user holding only a share of
// it runs a client of its own on the real chain (its metadata store on LMDB
// synchronised with the hub for tests, its file store over the S3 server of
// the tests), and Python code calls a FileSystem object over that client's
// facade. The facade reads by another way into the actor than the actor's
// callers inside the client do: the refusal must hold on that way as well.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EmbeddedPython.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "Python/PythonFileSystemWrapper.h"

namespace {

namespace py = pybind11;
using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using PythonModule::PythonFileSystemWrapper;

TEST(PythonShareRightsTest, AWriteOnlyShareRefusesEveryReadAndTakesWrites) {
  FileSystemActorChain kelsum;
  ASSERT_TRUE(kelsum.Ready()) << "The S3 server did not start: run ./dev deps";
  python_test::EnsureInterpreter();
  FsClient& admin = kelsum.First();
  admin.Close(admin.CreateDir("/wo"));
  admin.Close(admin.WriteFile("/wo/file.txt", "original"));
  const ShareAccess share = kelsum.ShareOf("/wo", Permissions{2});
  kelsum.Sync(admin, admin);
  FsClient& user = kelsum.AddUser({share});
  FileSystemAspects facade(user.Actor(), nullptr);
  auto wrapper = std::make_shared<PythonFileSystemWrapper>(&facade);
  {
    py::dict scope;
    scope["fs"] = py::cast(wrapper);
    python_test::Run(R"(
# Every mode of open reads as well, so no open passes; a file made new
# gives the one handle that may write.
for mode in ["r", "r+", "w", "a"]:
    try:
        fs.open("/wo/file.txt", mode)
    except PermissionError as e:
        assert str(e) == "Authorization exception.", (mode, e)
    else:
        raise AssertionError("opened %r through a write-only share" % mode)
h = fs.create("/wo/new.txt")
assert fs.write(h, b"changed!") == 8
# Every size of read: a bounded one, one past the end, one large enough
# to be sized by the file, and one at an offset.
for args in [(), (4,), (100,), (1 << 25,), (4, 2)]:
    try:
        got = fs.read(h, *args)
    except PermissionError as e:
        assert type(e) is PermissionError and str(e) == "Authorization exception.", (args, type(e), e)
    else:
        raise AssertionError("read %r through a write-only share: %r" % (args, got))
fs.close(h)
)",
                     scope);
  }
  wrapper->Detach();
  kelsum.Sync(user, admin);
  EXPECT_EQ(admin.ReadFile("/wo/new.txt"), "changed!");
  EXPECT_EQ(admin.ReadFile("/wo/file.txt"), "original");
}

}  // namespace

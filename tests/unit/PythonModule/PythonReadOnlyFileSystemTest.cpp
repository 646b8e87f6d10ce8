// The Python class FileSystem over a kelsum linked read-only, where Python
// programs meet the read-only actor: a writer's client fills the kelsum, a
// second client of the same hub and bucket runs the read-only actor its
// builder makes, and Python code calls a FileSystem object over that
// client's facade. Only the modes "r" and "rb" open a file; every other mode
// and every changing method raise PermissionError "The file is read-only.",
// and the writer's view of the kelsum stays as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "BuiltFsClient.h"
#include "EmbeddedPython.h"
#include "FileStoreChain.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/SnapshotMode/FileSystemActorBuilder.h"
#include "FileSystem/SnapshotMode/FileSystemReadOnlyActor.h"
#include "FileSystemActorChain.h"
#include "KelsumView.h"
#include "Python/PythonFileSystemWrapper.h"

namespace {

namespace py = pybind11;
using fs_test::BuiltFsClient;
using fs_test::BuiltFsClientOptions;
using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using PythonModule::PythonFileSystemWrapper;

TEST(PythonReadOnlyFileSystemTest, OnlyReadingModesOpenAndEveryChangeRaisesPermissionError) {
  FileSystemActorChain kelsum;
  ASSERT_TRUE(kelsum.Ready()) << "The S3 server did not start: run ./dev deps";
  python_test::EnsureInterpreter();
  FsClient& writer = kelsum.First();
  writer.Close(writer.CreateDir("/docs"));
  writer.Close(writer.WriteFile("/docs/a.txt", "alpha"));
  writer.FlushAll();
  writer.Chain().FlushToStorage();
  writer.Chain().Synchronize();
  const view_test::KelsumView written = view_test::ViewOf(writer.Actor());

  BuiltFsClientOptions options;
  options.accessMode = FileSystemAccessMode::ReadOnly;
  BuiltFsClient reader(kelsum, options,
                       [](const FileSystemContext& context, const FileStoreBuilder& fileStores,
                          const FileSystemParams& params, const ShareAccessList& shares) {
                         return DefaultFileSystemActorBuilder(context, fileStores, params, shares);
                       });
  ASSERT_EQ(reader.StartFailure(), "");
  ASSERT_NE(dynamic_cast<FileSystemReadOnlyActor*>(reader.Object()), nullptr);
  FileSystemAspects facade(reader.Actor(), nullptr);
  auto wrapper = std::make_shared<PythonFileSystemWrapper>(&facade);
  {
    py::dict scope;
    scope["fs"] = py::cast(wrapper);
    python_test::Run(R"(
import errno

READ_ONLY = "The file is read-only."

# `names`: the paths the error names as filename and filename2, by default
# the call's first argument; str() shows them as the interpreter's own
# errors do, the text itself stays args[0].
def refused(call, *args, names=None):
    names = tuple(names if names is not None else args[:1])
    try:
        call(*args)
    except PermissionError as e:
        assert type(e) is PermissionError, (type(e), e)
        assert e.args == (READ_ONLY,) and e.errno == errno.EACCES, (e.args, e.errno)
        assert (e.filename, e.filename2) == (names + (None, None))[:2], (e.filename, e.filename2)
        shown = READ_ONLY
        if names:
            shown = "[Errno %d] %s: %r" % (errno.EACCES, READ_ONLY, names[0])
            shown += " -> %r" % names[1] if len(names) > 1 else ""
        assert str(e) == shown, (str(e), shown)
        return
    raise AssertionError("nothing raised by %s%r" % (call.__name__, args))

def not_writable(call, *args):
    try:
        call(*args)
    except OSError as e:
        assert type(e) is OSError and e.errno == errno.EBADF, (type(e), e)
        return
    raise AssertionError("nothing raised by %s%r" % (call.__name__, args))

# A handle opened to read is refused every change before the kelsum is
# asked, as a descriptor opened to read is.
for mode in ("r", "rb"):
    h = fs.open("/docs/a.txt", mode)
    try:
        assert fs.read(h) == b"alpha", mode
        not_writable(fs.write, h, b"changed")
        not_writable(fs.set_end_of_file_by_handle, h, 1)
    finally:
        fs.close(h)

for mode in ("r+", "r+b", "rb+", "w", "wb", "a", "ab"):
    refused(fs.open, "/docs/a.txt", mode)
    # Refused before any look-up: a missing file gives the same error.
    refused(fs.open, "/docs/missing.txt", mode)

refused(fs.create, "/new.txt")
refused(fs.create_dir, "/newdir")
refused(fs.delete, "/docs/a.txt")
refused(fs.delete_dir, "/docs")
refused(fs.delete_dir, "/docs", True)
refused(fs.move, "/docs/a.txt", "/moved.txt", names=("/docs/a.txt", "/moved.txt"))
refused(fs.create_symlink, "/docs/a.txt", "/link", names=("/docs/a.txt", "/link"))
refused(fs.set_end_of_file, "/docs/a.txt", 1)
refused(fs.sync_all)

assert fs.file_exists("/docs/a.txt")
assert not fs.file_exists("/new.txt")
assert fs.dir_exists("/docs")
)",
                     scope);
  }
  wrapper->Detach();

  // Nothing reached the hub or the bucket: the writer, after a round
  // through the hub, sees what it wrote.
  reader.Chain().FlushToStorage();
  reader.Chain().Synchronize();
  writer.Chain().Synchronize();
  writer.Chain().AwaitInvalidations();
  EXPECT_EQ(view_test::ViewOf(writer.Actor()), written);
}

}  // namespace

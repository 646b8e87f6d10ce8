// The Python class FileSystem where Python programs meet it: Python code in
// the embedded interpreter calls a FileSystem object over the file-system
// facade of a started file-system actor on the real chain of a client (its
// metadata store on LMDB synchronised with the hub for tests, its file
// store over the S3 server of the tests), byte-range locks through the
// locking service of a hub for tests. A witness in front of the facade
// notes whether each facade call ran with the interpreter lock held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/FileSystem/NameForm.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "EmbeddedPython.h"
#include "FileStoreChain.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystemActorChain.h"
#include "HubLocking.h"
#include "InterpreterLockWitness.h"
#include "LogCapture.h"
#include "Python/PythonFileSystemWrapper.h"
#include "TempDir.h"

namespace {

namespace py = pybind11;
using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::FsClientOptions;
using PythonModule::PythonFileSystemWrapper;

/// One client of the kelsum as a Python program reaches it.
struct PythonClient {
  FsClient* client = nullptr;
  std::unique_ptr<FileSystemAspects> facade;
  std::unique_ptr<python_test::InterpreterLockWitness> witness;
  std::shared_ptr<PythonFileSystemWrapper> wrapper;
};

class PythonFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    python_test::EnsureInterpreter();
    a_ = Connect(1);
  }

  void TearDown() override {
    // As the daemon does at unlink: the wrappers let go of the facades
    // before they go.
    for (PythonClient* c : {&a_, &b_}) {
      if (c->wrapper) {
        c->wrapper->Detach();
      }
    }
  }

  PythonClient Connect(NodeId node) {
    FsClientOptions options;
    options.node = node;
    ActorRef locking;
    options.fileLocking = [factory = locking_.Factory(), &locking](chain_test::FileStoreChain& chain, NodeId n) {
      locking = factory(chain, n);
      return locking;
    };
    options.nfdNames = nfd_;
    PythonClient c;
    c.client = &fs_.AddClient(options);
    // As the kelsum client does once the file-system actor runs: the
    // locking client learns the actor it asks about parents and new ids.
    CallExternal(0, locking, &FileLockingControl::Initialize, c.client->Actor());
    FileSystemAspectsParams facade;
    facade.fileSystem = c.client->Actor();
    facade.forceNfdPaths = nfd_.value_or(GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V7);
    c.facade = std::make_unique<FileSystemAspects>(facade);
    c.witness = std::make_unique<python_test::InterpreterLockWitness>(*c.facade);
    c.wrapper = std::make_shared<PythonFileSystemWrapper>(c.witness.get());
    return c;
  }

  /// The test's Python names: `fs` (and `other`, the second client's, once
  /// made) and the helpers every snippet uses.
  py::dict Scope() {
    py::dict scope;
    scope["fs"] = py::cast(a_.wrapper);
    if (b_.wrapper) {
      scope["other"] = py::cast(b_.wrapper);
    }
    return python_test::Run(R"(
import errno

def raises(kind, call, *args, text=None, **kwargs):
    try:
        call(*args, **kwargs)
    except kind as e:
        assert type(e) is kind, (type(e), e)
        if text is not None:
            assert str(e) == text, (str(e), text)
        return e
    raise AssertionError("%s not raised by %s%r" % (kind.__name__, call.__name__, args))

def contents(fs, path):
    h = fs.open(path, "r")
    try:
        return fs.read(h)
    finally:
        fs.close(h)
)",
                            scope);
  }

  /// Whether the kelsum keeps the names this client makes in NFD; absent:
  /// as a hub's kelsum of the chain's format.
  std::optional<bool> nfd_;
  TempDir dir_;
  fs_test::HubLocking locking_{dir_.Path() / "hub"};
  FileSystemActorChain fs_;
  PythonClient a_;
  PythonClient b_;
};

TEST_F(PythonFileSystemTest, PathMethodsWorkOnTheKelsumAndReturnTheirDictionaries) {
  python_test::Run(R"(
ENTRY_KEYS = ["name", "size", "creation_time", "update_time", "snapshot_id", "is_file", "is_dir", "is_link",
              "is_root", "is_share", "type", "file_id", "file_id_external", "unix_uid", "unix_gid", "unix_mode",
              "windows_attributes"]
ENTRY_TYPES = [str, int, int, int, int, bool, bool, bool, bool, bool, str, str, int, int, int, int, int]
SIZE_KEYS = ["entries", "data", "storage", "external_files_size", "external_files_count"]

assert fs.create_dir("/docs") is None
assert fs.dir_exists("/docs") is True and fs.dir_exists("/nope") is False
h = fs.create("/docs/a.txt")
assert fs.write(h, b"0123456789") == 10
fs.close(h)
assert fs.file_exists("/docs/a.txt") is True and fs.file_exists("/docs") is False
# The target comes first, the new link second.
fs.create_symlink("docs/a.txt", "/link")
assert fs.read_symlink("/link") == "docs/a.txt"

entry = fs.get_entry("/docs/a.txt")
assert list(entry) == ENTRY_KEYS, list(entry)
assert [type(entry[k]) for k in ENTRY_KEYS] == ENTRY_TYPES, entry
assert entry["name"] == "a.txt" and entry["size"] == 10 and entry["type"] == "file"
assert (entry["is_file"], entry["is_dir"], entry["is_link"]) == (True, False, False)
node, counter = entry["file_id"].split(":")
assert int(node) > 0 and int(counter) > 0, entry["file_id"]
link = fs.get_entry("/link")
assert link["type"] == "link" and (link["is_file"], link["is_dir"], link["is_link"]) == (False, False, True)
d = fs.get_entry("/docs")
assert d["type"] == "dir" and d["is_dir"] and not d["is_file"]
assert fs.get_entry("/")["is_root"] is True

assert sorted(e["name"] for e in fs.read_dir("/")) == ["docs", "link"]
# Paths as bytes and byte arrays are the same paths; an integer is none.
assert [e["name"] for e in fs.read_dir(b"/docs")] == ["a.txt"]
assert [e["name"] for e in fs.read_dir(bytearray(b"/docs"))] == ["a.txt"]
raises(TypeError, fs.read_dir, 5)
fs.create_dir("/empty")
assert fs.read_dir("/empty") == []
raises(FileNotFoundError, fs.get_entry, "/docs/missing")

fs.move("/docs/a.txt", "/docs/b.txt")
assert not fs.file_exists("/docs/a.txt") and fs.file_exists("/docs/b.txt")
fs.set_end_of_file("/docs/b.txt", 4)
assert fs.get_entry("/docs/b.txt")["size"] == 4
assert contents(fs, "/docs/b.txt") == b"0123"

size = fs.get_size()
assert list(size) == SIZE_KEYS and all(type(v) is int for v in size.values()), size
stats = fs.get_statistics()
assert list(stats) == ["entries", "size"] and list(stats["size"]) == SIZE_KEYS, stats
assert list(stats["entries"]) == ["files", "dirs", "symlinks"], stats
assert all(type(v) is int for v in list(stats["entries"].values()) + list(stats["size"].values())), stats
fs.sync_all()

kelsum_id = fs.get_id()
assert len(kelsum_id) == 36 and [i for i, c in enumerate(kelsum_id) if c == "-"] == [8, 13, 18, 23], kelsum_id
assert all(c in "0123456789abcdef-" for c in kelsum_id), kelsum_id
assert fs.get_name() == "kelsum.workspace"

fs.delete("/link")
assert not fs.file_exists("/link")
raises(FileNotFoundError, fs.delete, "/link")
)",
                   Scope());
}

TEST_F(PythonFileSystemTest, DeleteDirEmptiesATreeOnlyWhenAskedAndDeletesLinksWithoutFollowingThem) {
  python_test::Run(R"(
fs.create_dir("/keep")
fs.close(fs.create("/keep/kept.txt"))
fs.create_dir("/tree")
fs.create_dir("/tree/sub")
fs.close(fs.create("/tree/sub/deep.txt"))
fs.close(fs.create("/tree/top.txt"))
fs.create_symlink("/keep", "/tree/to_keep")

raises(OSError, fs.delete_dir, "/tree")
assert fs.dir_exists("/tree/sub") and fs.file_exists("/tree/top.txt")
fs.delete_dir("/tree", recursive=True)
assert not fs.dir_exists("/tree")
assert fs.file_exists("/keep/kept.txt"), "the link's target was followed"
fs.create_dir("/empty")
fs.delete_dir("/empty", True)
assert not fs.dir_exists("/empty")
)",
                   Scope());
}

TEST_F(PythonFileSystemTest, ARecursiveDeleteRemovesATreeHoldingEntriesCalledDotOrDotDot) {
  python_test::Run(R"(
fs.create_dir("/old")
fs.create_dir("/old/sub")
fs.close(fs.create("/old/sub/deep.txt"))
fs.create_dir("/old/empty")
fs.create_dir("/beside")
fs.create_dir("/full")
fs.close(fs.create("/full/a.txt"))
)",
                   Scope());
  for (const auto& [dir, name, type] :
       std::vector<std::tuple<std::string, std::string, FsEntry::Type>>{{"/old", ".", FsEntry::Type::Dir},
                                                                        {"/old/sub", "..", FsEntry::Type::Dir},
                                                                        {"/old/sub", ".", FsEntry::Type::File},
                                                                        {"/old/empty", ".", FsEntry::Type::Dir},
                                                                        {"/full", ".", FsEntry::Type::Dir}}) {
    fs_.StoreForeignEntry(*a_.client, dir, name, type);
  }
  python_test::Run(R"(
import os

def names(path):
    return sorted(entry["name"] for entry in fs.read_dir(path))

# Listed in the form paths carry them, which names no other entry.
DOT = os.fsdecode(b"\xc0\xae")
assert names("/old") == ["empty", "sub", DOT], names("/old")
assert names("/old/sub") == ["deep.txt", DOT, DOT + DOT], names("/old/sub")
fs.delete_dir("/old", True)
assert not fs.dir_exists("/old")

# They are entries like any other: the directory is not empty while it
# holds one, and a plain delete of each, by its form, empties it.
e = raises(OSError, fs.delete_dir, "/full")
assert e.errno == errno.ENOTEMPTY, e
assert names("/full") == ["a.txt", DOT], names("/full")
fs.delete("/full/a.txt")
e = raises(OSError, fs.delete_dir, "/full")
assert e.errno == errno.ENOTEMPTY, e
fs.delete_dir(os.fsencode("/full/" + DOT))
fs.delete_dir("/full")
assert not fs.dir_exists("/full")
assert names("/") == ["beside"], names("/")
)",
                   Scope());
}

TEST_F(PythonFileSystemTest, ARecursiveDeleteRemovesATreeHoldingEntriesCalledEmpty) {
  python_test::Run(R"(
fs.create_dir("/old")
fs.create_dir("/old/sub")
fs.close(fs.create("/old/sub/deep.txt"))
fs.create_dir("/beside")
)",
                   Scope());
  // "/old" / "" is "/old" again: a walk by path that took the name as it is
  // never ended.
  fs_.StoreForeignEntry(*a_.client, "/old", "", FsEntry::Type::Dir);
  fs_.StoreForeignEntry(*a_.client, "/old/sub", "", FsEntry::Type::File);
  python_test::Run(R"(
fs.delete_dir("/old", True)
assert not fs.dir_exists("/old")
assert [entry["name"] for entry in fs.read_dir("/")] == ["beside"], fs.read_dir("/")
)",
                   Scope());
}

// Another client's names that no path could carry as they are (empty, dots,
// a "/" in them) are listed in a form of their own, whose bytes reach that
// entry and no other, as the bytes of any name another client stored do.
TEST_F(PythonFileSystemTest, NamesNoPathCarriesAreListedInAFormThatReachesTheirOwnEntryAlone) {
  python_test::Run(R"(
fs.create_dir("/p")
fs.create_dir("/p/sub")
h = fs.create("/p/sub/keep.txt")
fs.write(h, b"real")
fs.close(h)
fs.create_dir("/p/x")
fs.close(fs.create("/p/x/y"))
)",
                   Scope());
  for (const auto& [name, type] : std::vector<std::pair<std::string, FsEntry::Type>>{
           {"sub/keep.txt", FsEntry::Type::File},
           {"x/y", FsEntry::Type::Dir},
           {"..", FsEntry::Type::File},
           {"", FsEntry::Type::Dir},
           // The form another name is listed in, stored as a name itself.
           {"sub\xC0\xAFkeep.txt", FsEntry::Type::File}}) {
    fs_.StoreForeignEntry(*a_.client, "/p", name, type);
  }
  python_test::Run(R"(
import os

# The stored name, the bytes of the name listed.
FORMS = {
    b"sub/keep.txt": b"sub\xc0\xafkeep.txt",
    b"x/y": b"x\xc0\xafy",
    b"..": b"\xc0\xae\xc0\xae",
    b"": b"\xc0\x80",
    b"sub\xc0\xafkeep.txt": b"sub\xc0\xc0\xafkeep.txt",
}
listed = sorted(entry["name"] for entry in fs.read_dir("/p"))
assert listed == sorted(["sub", "x"] + [os.fsdecode(form) for form in FORMS.values()]), listed
ids = {"/p/sub/keep.txt": fs.get_entry("/p/sub/keep.txt")["file_id"], "/p/x/y": fs.get_entry("/p/x/y")["file_id"]}
for stored, form in FORMS.items():
    entry = fs.get_entry(b"/p/" + form)
    assert entry["name"] == os.fsdecode(form), (stored, entry)
    ids[form] = entry["file_id"]
assert len(set(ids.values())) == len(ids), ids
# Any other spelling names nothing: the escape's byte alone, an escape
# where the name needs none, a dot spelled for a name that is no dot.
# The error names the path as Python's own calls do (os.fsdecode).
for path in [b"/p/\xc0", b"/p/\xc0\xafsub", b"/p/s\xc0\xaeb", b"/p/sub\xc0\xafkeep.txt\xc0\x80"]:
    e = raises(FileNotFoundError, fs.get_entry, path)
    assert e.filename == os.fsdecode(path), (path, e.filename)

# Removed by its form, the entry goes, and the one at the path its name
# spells stays.
fs.delete(b"/p/sub\xc0\xafkeep.txt")
assert contents(fs, "/p/sub/keep.txt") == b"real"
fs.delete_dir(b"/p/x\xc0\xafy")
assert fs.file_exists("/p/x/y")
assert fs.file_exists(b"/p/sub\xc0\xc0\xafkeep.txt")
# Moved to a name a path carries, it is an entry like any other; none is
# made in such a form.
fs.move(b"/p/\xc0\xae\xc0\xae", "/p/dotdot")
assert fs.file_exists("/p/dotdot") and not fs.file_exists(b"/p/\xc0\xae\xc0\xae")
raises(ValueError, fs.move, "/p/dotdot", b"/p/x\xc0\xafz")
)",
                   Scope());
  fs_.StoreForeignEntry(*a_.client, "/p/\xC0\x80", "inside", FsEntry::Type::File);
  python_test::Run(R"(
assert [entry["name"] for entry in fs.read_dir(b"/p/\xc0\x80")] == ["inside"]
fs.delete_dir("/p", True)
assert not fs.dir_exists("/p")
)",
                   Scope());
}

/// The same, on a kelsum that keeps the names this client makes in NFD (as
/// a hub's of the current formats does) and on one that keeps them as given.
class PythonNameFormsTest : public PythonFileSystemTest, public ::testing::WithParamInterface<bool> {
 protected:
  PythonNameFormsTest() { nfd_ = GetParam(); }

  py::dict Scope() {
    py::dict scope = PythonFileSystemTest::Scope();
    scope["NFD_KEPT"] = GetParam();
    // The interpreter's own file-system encoding need not be UTF-8: names
    // go to and come from bytes as the module reads and gives them.
    return python_test::Run(R"(
def enc(name):
    return name.encode("utf-8", "surrogateescape")

def dec(name):
    return name.decode("utf-8", "surrogateescape")
)",
                            scope);
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, PythonNameFormsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Nfd" : "AsGiven"; });

// A byte of no UTF-8 sequence is never replaced: a name holding one is
// refused whatever else it holds, and one another client stored is reached
// by its own bytes alone, never by a name that differs from it in that byte.
TEST_P(PythonNameFormsTest, ANameOfABytePastUtf8IsRefusedOrReachedByItsOwnBytesAlone) {
  python_test::Run(R"(
fs.create_dir("/t")
fs.create_dir("/u")
# Beside a composed character as beside plain ASCII.
for name in [b"\xc3\xa9-\xff.txt", b"\xc3\xa9-\xfe.txt", b"caf\xc3\xa9\xff", b"e\xcc\x81-\xff.txt"]:
    raises(ValueError, fs.open, b"/t/" + name, "w")
    raises(ValueError, fs.create_dir, b"/t/" + name)
assert fs.read_dir("/t") == [], fs.read_dir("/t")
raises(FileNotFoundError, fs.delete, b"/t/\xc3\xa9-\xfd.txt")
)",
                   Scope());
  const EntryKey foreign = fs_.StoreForeignEntry(*a_.client, "/u", "\xC3\xA9-\xFF.txt", FsEntry::Type::File);
  py::dict scope = Scope();
  std::ostringstream id;
  id << foreign.fileId;
  scope["FOREIGN"] = id.str();
  python_test::Run(R"(
RAW = b"/u/\xc3\xa9-\xff.txt"
assert [e["name"] for e in fs.read_dir("/u")] == [dec(b"\xc3\xa9-\xff.txt")], fs.read_dir("/u")
assert fs.get_entry(RAW)["file_id"] == FOREIGN, fs.get_entry(RAW)
# Another byte past UTF-8, or the mark a lowering would write for it, names
# nothing: no make meets the entry, no delete removes it.
for other in [b"/u/\xc3\xa9-\xfe.txt", b"/u/\xc3\xa9-?.txt", b"/u/e\xcc\x81-\xff.txt", b"/u/\xc3\xa9-\xef\xbf\xbd.txt"]:
    raises(FileNotFoundError, fs.get_entry, other)
    raises(FileNotFoundError, fs.delete, other)
raises(ValueError, fs.open, b"/u/\xc3\xa9-\xfe.txt", "w")
assert fs.get_entry(RAW)["file_id"] == FOREIGN
h = fs.open(RAW, "r+")
fs.write(h, b"theirs")
fs.close(h)
assert contents(fs, RAW) == b"theirs"
fs.delete(RAW)
assert fs.read_dir("/u") == []
)",
                   scope);
}

// Another client's name in NFC beside this client's in NFD, the same letters:
// each listed name reaches the entry it was listed for, and a tree holding
// both is deleted whole. Where only one of the two spellings is stored, a
// make of the other meets it on a kelsum that keeps names in NFD.
TEST_P(PythonNameFormsTest, EachNormalFormOfANameReachesTheEntryListedUnderIt) {
  python_test::Run(R"(
NFC, NFD = "caf\u00e9", "cafe\u0301"
fs.create_dir("/d")
h = fs.open("/d/" + (NFC if NFD_KEPT else NFD) + ".txt", "w")
fs.write(h, b"mine")
fs.close(h)
fs.create_dir("/d/" + NFD)
fs.close(fs.create("/d/" + NFD + "/inside.txt"))
assert sorted(e["name"] for e in fs.read_dir("/d")) == sorted([NFD, NFD + ".txt"]), fs.read_dir("/d")
)",
                   Scope());
  const std::string nfc = "caf\xC3\xA9";
  const std::string nfd = "cafe\xCC\x81";
  std::map<std::string, std::string> ids;
  for (const auto& [dir, name, type] : std::vector<std::tuple<std::string, std::string, FsEntry::Type>>{
           {"/d", nfc + ".txt", FsEntry::Type::File},
           {"/d", nfc + "\xFF", FsEntry::Type::File},
           {"/d", nfc, FsEntry::Type::Dir},
           {"/d/" + nfd, "x/y", FsEntry::Type::File},
           {"/d", "na\xC3\xAFve", FsEntry::Type::Dir},
           {"/d", "r\xC3\xA9sum\xC3\xA9.txt", FsEntry::Type::File}}) {
    std::ostringstream id;
    id << fs_.StoreForeignEntry(*a_.client, dir, name, type).fileId;
    ids[dir + "/" + NameForm::ComponentOf(name)] = id.str();
  }
  fs_.StoreForeignEntry(*a_.client, "/d/" + nfc, "foreign.txt", FsEntry::Type::File);
  py::dict scope = Scope();
  py::dict foreign;
  for (const auto& [path, id] : ids) {
    foreign[py::bytes(path)] = id;
  }
  scope["FOREIGN"] = foreign;
  python_test::Run(R"(
NFC, NFD = "caf\u00e9", "cafe\u0301"
def names(path):
    return sorted(enc(e["name"]) for e in fs.read_dir(path))
assert names("/d") == sorted([enc(NFC), enc(NFD), enc(NFC) + b"\xff", enc(NFC + ".txt"), enc(NFD + ".txt"),
                              enc("na\u00efve"), enc("r\u00e9sum\u00e9.txt")]), names("/d")
for path, id in FOREIGN.items():
    assert fs.get_entry(path)["file_id"] == id, (path, fs.get_entry(path), id)
mine = fs.get_entry("/d/" + NFD + ".txt")["file_id"]
assert mine not in FOREIGN.values()
assert contents(fs, "/d/" + NFD + ".txt") == b"mine"
assert contents(fs, "/d/" + NFC + ".txt") == b""
assert names("/d/" + NFC) == [b"foreign.txt"] and names("/d/" + NFD) == [b"inside.txt", b"x\xc0\xafy"]
# The form of "x/y" beside a directory spelled in the other normal form:
# the directory is the one of that spelling where there is one, else the
# one stored in the other.
assert fs.get_entry(enc("/d/" + NFD) + b"/x\xc0\xafy")["file_id"] == FOREIGN[enc("/d/" + NFD) + b"/x\xc0\xafy"]
raises(FileNotFoundError, fs.get_entry, enc("/d/" + NFC) + b"/x\xc0\xafy")
# A move by the listed name moves that entry, and its twin stays; a move
# back onto the other form's spelling is a make of that name, which meets
# the twin where the kelsum keeps names in NFD.
fs.move(enc("/d/" + NFC + ".txt"), "/d/moved.txt")
assert fs.get_entry("/d/moved.txt")["file_id"] == FOREIGN[enc("/d/" + NFC + ".txt")]
assert fs.get_entry(enc("/d/" + NFD + ".txt"))["file_id"] == mine
if NFD_KEPT:
    raises(FileExistsError, fs.move, "/d/moved.txt", enc("/d/" + NFC + ".txt"))
    fs.move("/d/moved.txt", "/d/" + NFD + "/moved.txt")
else:
    fs.move("/d/moved.txt", enc("/d/" + NFC + ".txt"))
    assert fs.get_entry(enc("/d/" + NFC + ".txt"))["file_id"] == FOREIGN[enc("/d/" + NFC + ".txt")]
    fs.move(enc("/d/" + NFC + ".txt"), "/d/" + NFD + "/moved.txt")
assert fs.get_entry("/d/" + NFD + "/moved.txt")["file_id"] == FOREIGN[enc("/d/" + NFC + ".txt")]
# A name stored in one form alone: a make of the other meets it where the
# kelsum keeps names in NFD, and makes a twin of its own where it keeps
# them as given.
NAIVE, RESUME = "nai\u0308ve", "re\u0301sume\u0301.txt"
if NFD_KEPT:
    raises(FileExistsError, fs.create_dir, "/d/" + NAIVE)
    assert fs.get_entry("/d/" + NAIVE)["file_id"] == FOREIGN[enc("/d/na\u00efve")]
    h = fs.open("/d/" + RESUME, "w")
    fs.write(h, b"met")
    fs.close(h)
    assert contents(fs, "/d/r\u00e9sum\u00e9.txt") == b"met"
    assert len(fs.read_dir("/d")) == 6
else:
    raises(FileNotFoundError, fs.get_entry, "/d/" + NAIVE)
    fs.create_dir("/d/" + NAIVE)
    assert len(fs.read_dir("/d")) == 7
fs.delete_dir("/d", True)
assert not fs.dir_exists("/d")
assert [e["name"] for e in fs.read_dir("/")] == [], fs.read_dir("/")
)",
                   scope);
}

TEST_F(PythonFileSystemTest, HandlesAreNumberedFromOneAndOnlySuccessfulOpensTakeAnId) {
  python_test::Run(R"(
raises(FileNotFoundError, fs.open, "/f", "r")
raises(ValueError, fs.open, "/f", "x")
h = fs.create("/f")
assert h == 1, h
assert fs.open("/f", "r") == 2
fs.close(2)
# A closed or unknown id is refused as a closed descriptor is: EBADF.
for call, args, number in [(fs.close, (2,), 2), (fs.read, (7,), 7), (fs.write, (7, b"x"), 7),
                           (fs.set_end_of_file_by_handle, (7, 0), 7), (fs.unlock_all_byte_ranges, (7,), 7),
                           # An unknown id is reported before an unknown lock type.
                           (fs.lock_byte_range, (7, 0, 1, "bogus"), 7)]:
    e = raises(OSError, call, *args, text="Invalid file handle ID: %d" % number)
    assert (e.errno, e.filename) == (errno.EBADF, None), (call, e.errno, e.filename)
# Arguments that do not convert never reach the file system.
raises(TypeError, fs.write, h, bytearray(b"x"))
raises(TypeError, fs.write, h, "text")
raises(TypeError, fs.read, h, 1.5)
raises(TypeError, fs.close, -1)
assert fs.open("/f", "r+") == 3
fs.close(h)
fs.close(3)
)",
                   Scope());
}

TEST_F(PythonFileSystemTest, ReadsAreClippedToTheFileSize) {
  python_test::Run(R"(
h = fs.create("/ten")
assert fs.write(h, b"0123456789") == 10
cases = [  # size, offset, expected
    (-1, 0, b"0123456789"), (-1, 4, b"456789"), (-1, 10, b""), (-1, 20, b""), (0, 0, b""),
    (100, 4, b"456789"), (3, 2, b"234"), (1, 9, b"9"), (5, 10, b""),
]
for size, offset, expected in cases:
    got = fs.read(h, size, offset)
    assert type(got) is bytes and got == expected, (size, offset, got)
# Below -1 (the whole file) a size is refused, as os.pread refuses it.
try:
    fs.read(h, -5, 0)
    raise AssertionError("a size of -5 was read")
except OSError as refused:
    assert refused.errno == errno.EINVAL, refused
assert fs.read(handle_id=h, offset=8) == b"89"
assert fs.write(h, b"AB", offset=12) == 2
assert fs.read(h, -1, 10) == b"\0\0AB"
fs.set_end_of_file_by_handle(h, 3)
assert fs.read(h) == b"012"
fs.close(h)
)",
                   Scope());
}

TEST_F(PythonFileSystemTest, OpenModesTruncateAppendOrKeepAndUnknownTextsAreRefused) {
  python_test::Run(R"(
def ten(path):
    h = fs.open(path, "w")
    fs.write(h, b"0123456789")
    fs.close(h)

# "w" empties an existing file, as Python's own open does.
ten("/w")
h = fs.open("/w", "w")
assert fs.get_entry("/w")["size"] == 0
fs.write(h, b"abc")
fs.close(h)
assert contents(fs, "/w") == b"abc"

# "a" puts every write at the end, whatever offset it names.
ten("/a")
h = fs.open("/a", "ab")
fs.write(h, b"xy")
fs.write(h, b"z", offset=3)
fs.close(h)
assert contents(fs, "/a") == b"0123456789xyz"

# "r+" keeps the contents and writes where it is told.
ten("/r")
h = fs.open("/r", "r+b")
fs.write(h, b"AB", offset=1)
fs.close(h)
assert contents(fs, "/r") == b"0AB3456789"

# "w" and "a" make a missing file, the "r" modes do not.
for mode in ["w", "wb", "a", "ab"]:
    fs.close(fs.open("/new-" + mode, mode))
    assert fs.file_exists("/new-" + mode)
for mode in ["r", "rb", "r+", "r+b", "rb+"]:
    raises(FileNotFoundError, fs.open, "/missing", mode)

for mode in ["rw", "R", "x", "", "w+", "a+"]:
    raises(ValueError, fs.open, "/r", mode,
           text="Unsupported file mode: %s. Use 'r', 'rb', 'r+', 'r+b', 'w', 'wb', 'a', or 'ab'." % mode)
# A lock the caller asked for never silently turns into none.
for lock in ["read", "write", "READ", "none", "shared "]:
    raises(ValueError, fs.open, "/r", "r", lock,
           text="Unsupported lock type: %s. Use '' (no lock), 'shared', or 'exclusive'." % lock)
# The lock type is checked before the mode.
raises(ValueError, fs.open, "/r", "bad", "read", text="Unsupported lock type: read. Use '' (no lock), 'shared', or 'exclusive'.")
for lock in ["", "shared", "exclusive"]:
    fs.close(fs.open("/r", "r", lock))
)",
                   Scope());
}

// A handle that changed its file, whose file another client deleted before
// the change went up: the close, whose flush had nothing left to send, says
// the file is gone as a stale handle's calls do, naming the path, and the
// handle is ended all the same.
TEST_F(PythonFileSystemTest, TheCloseOfAHandleThatChangedAFileAnotherClientDeletedIsStale) {
  a_.client->WriteFile("/f", std::string(100, 'x'));
  a_.client->WriteFile("/kept", std::string(100, 'x'));
  b_ = Connect(2);
  fs_.Sync(*a_.client, *b_.client);
  py::dict scope = python_test::Run(R"(
deleted = fs.open("/f", "r+")
fs.write(deleted, b"unsent" * 4000, 0)
kept = fs.open("/kept", "r+")
fs.write(kept, b"sent", 0)
)",
                                    Scope());
  b_.client->Call(&FileSystem::Delete, FileSystem::Path("/f"));
  fs_.Sync(*b_.client, *a_.client);
  python_test::Run(R"(
assert not fs.file_exists("/f")
e = raises(OSError, fs.close, deleted)
assert (e.errno, e.filename) == (errno.ESTALE, "/f"), e
e = raises(OSError, fs.close, deleted)
assert e.errno == errno.EBADF, e
fs.close(kept)
assert contents(fs, "/kept") == b"sent" + b"x" * 96
)",
                   scope);
}

TEST_F(PythonFileSystemTest, ByteRangeAndWholeFileLocksHoldAgainstAnotherClient) {
  a_.client->WriteFile("/db", std::string(4096, 'x'));
  b_ = Connect(2);
  fs_.Sync(*a_.client, *b_.client);
  python_test::Run(R"(
mine = fs.open("/db", "r+")
theirs = other.open("/db", "r+")
assert fs.lock_byte_range(mine, 0, 100, "exclusive") is True
assert other.lock_byte_range(theirs, 50, 10, "write", blocking=False) is False
assert other.lock_byte_range(theirs, 50, 10, "read", False) is False
assert other.lock_byte_range(theirs, 200, 10, "write", blocking=False) is True
fs.unlock_byte_range(mine, 0, 100)
other.unlock_all_byte_ranges(theirs)
# The handles of one client keep each other out too; one unlock without a
# range frees every range of a handle.
second = fs.open("/db", "r")
assert fs.lock_byte_range(mine, 1000, 10, "exclusive") is True
assert fs.lock_byte_range(mine, 2000, 10, "write") is True
assert fs.lock_byte_range(second, 1005, 10, "exclusive", blocking=False) is False
assert fs.lock_byte_range(second, 2000, 1, "read", blocking=False) is False
fs.unlock_all_byte_ranges(mine)
assert fs.lock_byte_range(second, 1005, 10, "exclusive", blocking=False) is True
assert fs.lock_byte_range(second, 2000, 1, "read", blocking=False) is True
fs.close(second)
for lock in ["READ", "", "none", "Exclusive"]:
    raises(ValueError, fs.lock_byte_range, mine, 0, 1, lock,
           text="Invalid lock type: %s. Use 'exclusive', 'shared', 'read', or 'write'." % lock)
fs.close(mine)
other.close(theirs)

# The whole-file lock of open lasts until close.
held = fs.open("/db", "r+", "exclusive")
for refused in [raises(BlockingIOError, other.open, "/db", "r+", "exclusive"),
                raises(BlockingIOError, fs.open, "/db", "r", "shared")]:
    assert (refused.errno, refused.strerror, refused.filename) == (11, "Locking exception.", "/db"), refused
fs.close(held)
fs.close(fs.open("/db", "r+", "exclusive"))
)",
                   Scope());
}

TEST_F(PythonFileSystemTest, CallsThatWaitReleaseTheInterpreterLockAndQueriesHoldIt) {
  py::dict scope = Scope();
  a_.witness->Take();
  python_test::Run(R"(
fs.create_dir("/d")
fs.dir_exists("/d")
fs.read_dir("/d")
fs.create_symlink("/d", "/l")
fs.read_symlink("/l")
h = fs.create("/d/f")
fs.write(h, b"abc")
fs.read(h)
fs.set_end_of_file_by_handle(h, 2)
fs.lock_byte_range(h, 0, 1, "write", False)
fs.unlock_byte_range(h, 0, 1)
fs.unlock_all_byte_ranges(h)
fs.close(h)
h = fs.open("/d/f", "a")
fs.write(h, b"z")
fs.close(h)
fs.close(fs.open("/d/f", "r"))
fs.file_exists("/d/f")
fs.get_entry("/d/f")
fs.get_size()
fs.get_statistics()
fs.set_end_of_file("/d/f", 1)
fs.move("/d/f", "/d/g")
fs.delete("/d/g")
fs.sync_all()
fs.get_id()
fs.get_name()
fs.delete_dir("/d")
)",
                   scope);
  const std::vector<std::string> held = {"DirExists", "ReadDir", "ReadLink",      "GetEntryById", "FileExists",
                                         "GetEntry",  "GetSize", "GetStatistics", "GetParams"};
  std::vector<std::string> seen;
  const std::vector<python_test::InterpreterLockWitness::Call> calls = a_.witness->Take();
  for (size_t at = 0; at < calls.size(); ++at) {
    const auto& call = calls[at];
    // The close of a handle that changed its file looks the file up before
    // its flush, on the same thread of the module's, the lock let go.
    const bool closing =
        call.operation == "GetEntryById" && at + 1 < calls.size() && calls[at + 1].operation == "Flush";
    seen.push_back(call.operation);
    const bool expectHeld = !closing && std::find(held.begin(), held.end(), call.operation) != held.end();
    EXPECT_EQ(call.lockHeld, expectHeld) << call.operation;
  }
  for (const char* operation :
       {"CreateDir", "CreateLink", "Create", "Write", "Append", "Read", "SetEndOfFileById", "LockByteRange",
        "UnlockByteRange", "Flush", "Close", "Open", "SetEndOfFile", "Move", "Delete", "SyncAll", "DeleteDir"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), operation), seen.end()) << operation;
  }
}

TEST_F(PythonFileSystemTest, WhatItCreatesWithoutGivingAHandleOutItClosesAtOnce) {
  py::dict scope = Scope();
  a_.witness->Take();
  python_test::Run(R"(
fs.create_dir("/d")
fs.create_symlink("/d", "/l")
)",
                   scope);
  // The program holds no handle of these, so none is left open on the facade.
  std::vector<std::string> seen;
  for (const auto& call : a_.witness->Take()) {
    seen.push_back(call.operation);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"CreateDir", "Close", "CreateLink", "Close"}));
}

// Appends at once through threads, through handles of their own and one
// they share, on the client's real file store: each is one operation of the
// file system, so no two records take the same end of the file.
TEST_F(PythonFileSystemTest, AppendsAtOnceThroughThreadsAndHandlesEachLandOnce) {
  py::dict scope = Scope();
  python_test::Run(R"(
import threading

threads, records, width = 6, 40, 16
def record(number, index):
    return "t{:02d} r{:04d}".format(number, index).ljust(width - 1, ".").encode() + b"\n"

fs.close(fs.create("/log"))
shared = fs.open("/log", "ab")
failures = []
def append(number):
    try:
        own = fs.open("/log", "a")
        for index in range(records):
            fs.write(shared if index % 2 else own, record(number, index))
        fs.close(own)
    except Exception as error:
        failures.append((number, error))

workers = [threading.Thread(target=append, args=(number,)) for number in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
fs.close(shared)
assert failures == [], failures
data = contents(fs, "/log")
assert len(data) == threads * records * width, len(data)
lines = sorted(data[at:at + width] for at in range(0, len(data), width))
assert lines == sorted(record(n, i) for n in range(threads) for i in range(records))
)",
                   scope);
}

TEST_F(PythonFileSystemTest, CloseFlushesFirstOnlyAHandleThatCanHoldChanges) {
  py::dict scope = Scope();
  python_test::Run(R"(
h = fs.create("/f")
fs.write(h, b"abc")
fs.close(h)
)",
                   scope);
  struct Case {
    const char* name;
    const char* code;
    bool flushed;
  };
  const Case cases[] = {
      {"created", "fs.close(fs.create('/g'))", true},
      {"opened to write", "fs.close(fs.open('/f', 'r+'))", true},
      {"opened to append", "fs.close(fs.open('/f', 'a'))", true},
      {"opened to read", "fs.close(fs.open('/f', 'r'))", false},
      // Refused as the system refuses a descriptor opened to read: nothing
      // changed, nothing to flush.
      {"opened to read, refused a write",
       "h = fs.open('/f', 'rb')\ntry:\n    fs.write(h, b'x', 1)\nexcept OSError as e:\n    assert e.errno == 9, e\n"
       "else:\n    raise AssertionError('written')\nfs.close(h)",
       false},
      {"opened to read, refused a cut",
       "h = fs.open('/f', 'r')\ntry:\n    fs.set_end_of_file_by_handle(h, 2)\nexcept OSError as e:\n"
       "    assert e.errno == 9, e\nelse:\n    raise AssertionError('cut')\nfs.close(h)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.witness->Take();
    python_test::Run(c.code, scope);
    std::vector<std::string> ending;
    for (const auto& call : a_.witness->Take()) {
      if (call.operation == "Flush" || call.operation == "Close") {
        ending.push_back(call.operation);
      }
    }
    EXPECT_EQ(ending,
              c.flushed ? (std::vector<std::string>{"Flush", "Close"}) : (std::vector<std::string>{"Close"}));
  }
  EXPECT_EQ(python_test::Run("data = contents(fs, '/f')", scope)["data"].cast<std::string>(), "abc");
}

TEST_F(PythonFileSystemTest, AfterTheDetachEveryCallRaisesAndTheOpenHandlesWereClosedWithoutAFlush) {
  py::dict scope = python_test::Run(R"(
kept = fs.create("/kept")
fs.write(kept, b"data")
)",
                                    Scope());
  a_.witness->Take();
  a_.wrapper->Detach();
  const auto calls = a_.witness->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "Close");
  // The facade may go now: nothing reaches it any more.
  a_.facade.reset();
  python_test::Run(R"(
gone = "This FileSystem object is no longer usable: its kelsum was unlinked or its daemon stopped"
calls = [
    (fs.read_dir, "/"), (fs.create_dir, "/x"), (fs.delete_dir, "/x"), (fs.dir_exists, "/"),
    (fs.create_symlink, "/a", "/b"), (fs.read_symlink, "/b"), (fs.open, "/kept", "r"), (fs.create, "/y"),
    (fs.delete, "/kept"), (fs.move, "/a", "/b"), (fs.file_exists, "/kept"), (fs.get_entry, "/"),
    (fs.get_size,), (fs.get_statistics,), (fs.sync_all,), (fs.set_end_of_file, "/kept", 0), (fs.get_id,),
    (fs.get_name,),
]
for call, *args in calls:
    raises(RuntimeError, call, *args, text=gone)
for call, *args in [(fs.read, kept), (fs.write, kept, b"x"), (fs.close, kept),
                    (fs.lock_byte_range, kept, 0, 1, "write"), (fs.unlock_byte_range, kept, 0, 1),
                    (fs.unlock_all_byte_ranges, kept), (fs.set_end_of_file_by_handle, kept, 0)]:
    raises(RuntimeError, call, *args, text=gone)
)",
                   scope);
}

TEST_F(PythonFileSystemTest, ADetachWhileAnotherThreadReadsWaitsForItsCallAndLeavesItARuntimeError) {
  py::dict scope = python_test::Run(R"(
import threading
h = fs.create("/busy")
fs.write(h, b"x" * 65536)
started = threading.Event()
outcome = []

def reader():
    try:
        while True:
            fs.read(h, 4096, 0)
            started.set()
    except RuntimeError as e:
        outcome.append(str(e))
    except BaseException as e:
        outcome.append(repr(e))

thread = threading.Thread(target=reader)
thread.start()
started.wait()
)",
                                    Scope());
  {
    // As an unlink would: the facade goes right after the detach, while the
    // reader is still calling.
    py::gil_scoped_release released;
    a_.wrapper->Detach();
    a_.facade.reset();
  }
  python_test::Run(R"(
thread.join()
assert outcome == ["This FileSystem object is no longer usable: its kelsum was unlinked or its daemon stopped"], outcome
)",
                   scope);
}

/// The witness, telling also when one of the calls a wrapper runs on its
/// pool (sync_all, an open with a lock, a range lock) has returned, and how
/// many range locks the facade has granted.
class AnswerWitness : public python_test::InterpreterLockWitness {
 public:
  using InterpreterLockWitness::InterpreterLockWitness;
  std::atomic<bool> returned{false};
  std::atomic<int> rangesGranted{0};

  void SyncAll(const std::stop_token& withdrawal) override {
    InterpreterLockWitness::SyncAll(withdrawal);
    returned.store(true);
  }
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                  bool truncate) override {
    const FileHandle handle = InterpreterLockWitness::Open(path, access, locking, truncate);
    returned.store(locking.lockType != 0);
    return handle;
  }
  bool LockByteRange(const LockFileParams& params) override {
    const bool granted = InterpreterLockWitness::LockByteRange(params);
    rangesGranted.fetch_add(granted ? 1 : 0);
    returned.store(true);
    return granted;
  }
};

// What a test's interruption throws, as the binding throws the exception of
// a signal's handler: the caller gets it unchanged.
struct Interrupted {};

// Calls given up (Ctrl-C while they wait) go on alone and give back what
// they get: a range granted all the same is unlocked, a file opened all the
// same is closed and takes no id, and a blocking lock makes no attempt
// after the one under way. The detach waits for them, their undo included.
TEST_F(PythonFileSystemTest, CallsGivenUpGoOnAloneAndGiveBackWhatTheyGet) {
  a_.client->WriteFile("/db", std::string(100, 'x'));
  b_ = Connect(2);
  fs_.Sync(*a_.client, *b_.client);
  // Another client holds the range: every attempt of a blocking lock asks
  // the hub.
  const uint64_t holder = b_.wrapper->Open("/db", "r+", "");
  ASSERT_TRUE(b_.wrapper->LockByteRange(holder, 0, 100, "exclusive", true));
  AnswerWitness witness(*a_.facade);
  PythonFileSystemWrapper fs(&witness);
  const uint64_t waiter = fs.Open("/db", "r+", "");
  witness.Take();

  LogCapture log("FileLockingClient");
  // Refused while the holder keeps the range, it waits; given up once the
  // facade has the request.
  bool asked = false;
  EXPECT_THROW(fs.LockByteRange(waiter, 0, 100, "exclusive", true,
                                [&] {
                                  for (const auto& call : witness.Take()) {
                                    asked = asked || call.operation == "LockByteRange";
                                  }
                                  if (asked) {
                                    throw Interrupted{};
                                  }
                                }),
               Interrupted);
  // A free range, given up once the facade has granted it (the blocking
  // lock is refused to the end): given up before, its request is withdrawn
  // and it is never granted here. An open with the whole-file lock, which
  // never meets the range locks, given up at once.
  EXPECT_THROW(fs.LockByteRange(waiter, 200, 10, "exclusive", false,
                                [&] {
                                  if (witness.rangesGranted.load() > 0) {
                                    throw Interrupted{};
                                  }
                                }),
               Interrupted);
  EXPECT_THROW(fs.Open("/db", "r", "shared", [] { throw Interrupted{}; }), Interrupted);
  EXPECT_EQ(fs.Open("/db", "r", ""), 2u);

  fs.Detach();
  EXPECT_TRUE(log.WaitFor("Blocking lock call withdrawn, result false")) << log.Joined();
  std::map<std::string, int> counts;
  for (const auto& call : witness.Take()) {
    ++counts[call.operation];
  }
  // The range granted after all, and none other; the open given up, unless
  // its withdrawal reached its lock at the hub before the answer and it never
  // opened, then the two handles the detach found.
  EXPECT_EQ(witness.rangesGranted.load(), 1);
  EXPECT_EQ(counts["LockByteRange"], 1);
  EXPECT_EQ(counts["UnlockByteRange"], 1);
  EXPECT_EQ(counts["Open"], 2);
  EXPECT_LE(counts["Open refused"], 1);
  EXPECT_EQ(counts["Close"], 3 - counts["Open refused"]);
}

// A call that ended just as the detach began (the unlink's, on another
// thread) reports what it did, not the detach's refusal: the sync ran, the
// open got its handle, the range was granted. What it holds goes with the
// detach like any other handle. The detach comes from the caller's
// interruption, between the call's answer and the caller's look at it.
TEST_F(PythonFileSystemTest, ACallThatEndedAsTheDetachBeganReportsWhatItDid) {
  a_.client->WriteFile("/db", std::string(100, 'x'));
  enum class Call { kSync, kOpenWithALock, kRangeLock };
  for (const Call call : {Call::kSync, Call::kOpenWithALock, Call::kRangeLock}) {
    SCOPED_TRACE(static_cast<int>(call));
    AnswerWitness witness(*a_.facade);
    PythonFileSystemWrapper fs(&witness);
    const uint64_t opened = fs.Open("/db", "r+", "");
    bool detached = false;
    const auto detachOnceAnswered = [&] {
      if (witness.returned.load() && !detached) {
        detached = true;
        fs.Detach();
      }
    };
    witness.Take();
    switch (call) {
      case Call::kSync:
        EXPECT_NO_THROW(fs.SyncAll(detachOnceAnswered));
        break;
      case Call::kOpenWithALock:
        EXPECT_EQ(fs.Open("/db", "r", "shared", detachOnceAnswered), opened + 1);
        break;
      case Call::kRangeLock:
        EXPECT_TRUE(fs.LockByteRange(opened, 0, 10, "exclusive", false, detachOnceAnswered));
        break;
    }
    EXPECT_TRUE(detached);
    // The detach closed the handles, the one the open got included.
    std::map<std::string, int> counts;
    for (const auto& made : witness.Take()) {
      ++counts[made.operation];
    }
    EXPECT_EQ(counts["Close"], call == Call::kOpenWithALock ? 2 : 1);
    EXPECT_THROW(fs.Close(opened), std::runtime_error);
  }
}

}  // namespace

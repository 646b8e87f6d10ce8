// Lookups, listings and entry states through the file-system actor over the
// real chain of a client: a tree made through the actor, looked up by path
// and by id, listed whole and in pages, prefetched, walked by the preloaders'
// entry iterator, and seen as a regular user's virtual tree of shares.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/MethodCallMessage.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Preloader/GetRequestPreloader.h"
#include "FileSystem/Preloader/PreloadManagerBase.h"
#include "FileSystem/Preloader/PreloaderEntryIterator.h"
#include "FileSystem/Preloader/SimPreloader.h"
#include "FileSystemActorChain.h"
#include "Metadata/DirReaderCommon.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

// The snapshot id that entries looked up by path carry, as the first test checks. The calls here
// that take an id together with a snapshot are given it as well.
constexpr uint32_t kLive = 0xFFFFFFFF;

// Waits for the actor's answer, so an error of the lookup is thrown here, in the caller's thread,
// where ThrownBy can catch it.
FsEntry Entry(FsClient& client, const Path& path, FileSystem::GetFlags::Type flags = 0) {
  return CallExternal(0, client.Actor(), &FileSystem::GetEntry, path, flags);
}

std::vector<FsEntry> List(FsClient& client, const Path& path) {
  return CallExternal(0, client.Actor(), &FileSystem::ReadDir, path);
}

// The set drops order and duplicates. A test that must rule out an entry listed twice therefore
// compares the vector's size as well.
std::set<std::string> NamesOf(const std::vector<FsEntry>& entries) {
  std::set<std::string> names;
  for (const FsEntry& entry : entries) {
    names.insert(entry.name);
  }
  return names;
}

// Carries both the link id and the file id, for the calls that take a context instead of the bare
// id TreeId gives.
FileContext ContextOf(const FsEntry& entry) { return FileContext{entry.linkId, entry.fileId, kLive}; }

/// The id the tree knows an entry by, which the calls taking a bare id take:
/// its link's.
FileId TreeId(const FsEntry& entry) { return FileId(entry.linkId); }

class FileSystemActorEntriesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test touches a chain
  // that is not ready.
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// /docs/a.txt ("hello"), /docs/sub/deep.bin (3000 bytes), /docs/empty,
  /// /docs/to-a (a link to a.txt), /top.txt (empty).
  void MakeTree(FsClient& client) {
    // Parents are made before their children. The calls that make a directory, a link or an empty
    // file return an open handle, which is closed at once so that no test starts with one open.
    client.Close(client.CreateDir("/docs"));
    client.WriteFile("/docs/a.txt", "hello");
    client.Close(client.CreateDir("/docs/sub"));
    client.WriteFile("/docs/sub/deep.bin", std::string(3000, 'd'));
    client.Close(client.CreateDir("/docs/empty"));
    client.Close(client.CreateLink("/docs/to-a", "/docs/a.txt"));
    client.Close(client.Create("/top.txt"));
  }

  // gtest builds a new fixture object for each test, so a client or user that one test adds is not
  // there in the next.
  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorEntriesTest, LookupsByPathAndByIdAgreeAndTheRootShowsNoSizeOrTimes) {
  FsClient& client = fs_.First();
  MakeTree(client);
  // The tree is made by this process, so its entries are expected to carry the ids the process
  // runs under.
  const uint32_t uid = static_cast<uint32_t>(::getuid());
  const uint32_t gid = static_cast<uint32_t>(::getgid());

  struct Case {
    std::string path;
    FileSystem::GetFlags::Type flags;
    FsEntry::Type type;
    std::string name;
    uint64_t size;
    uint32_t mode;
  };
  // The octal modes include the file type: 040755 is a directory, 0100644 a regular file and
  // 0120777 a symbolic link. The row "DOCS/Sub/deep.bin/" has other letter case, no leading slash
  // and a trailing one, yet must give the stored name "deep.bin". The two rows for /docs/to-a
  // differ only in the flag: without it the link itself comes back with size 0, with it a.txt with
  // size 5.
  for (const Case& c : {
           Case{"", 0, FsEntry::Type::Dir, "", 0, 040755},
           Case{"/docs", 0, FsEntry::Type::Dir, "docs", 0, 040755},
           Case{"/docs/a.txt", 0, FsEntry::Type::File, "a.txt", 5, 0100644},
           Case{"DOCS/Sub/deep.bin/", 0, FsEntry::Type::File, "deep.bin", 3000, 0100644},
           Case{"/docs/to-a", 0, FsEntry::Type::Link, "to-a", 0, 0120777},
           Case{"/docs/to-a", FileSystem::GetFlags::kFollowLinks, FsEntry::Type::File, "a.txt", 5, 0100644},
       }) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    const FsEntry entry = Entry(client, c.path, c.flags);
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.isRoot, c.path.empty());
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(entry.unixMode, c.mode);
    EXPECT_EQ(entry.unixUid, uid);
    EXPECT_EQ(entry.unixGid, gid);
    EXPECT_EQ(entry.snapshotId, kLive);
    if (c.path.empty()) {
      EXPECT_EQ(entry.creationTime, 0u);
      EXPECT_EQ(entry.updateTime, 0u);
    } else {
      EXPECT_NE(entry.creationTime, 0u);
      EXPECT_GE(entry.updateTime, entry.creationTime);
    }
    // The id names the same entry, and the path manager walks back to the
    // path as stored.
    const FsEntry byId = CallExternal(0, client.Actor(), &FileSystem::GetEntryById, ContextOf(entry));
    EXPECT_EQ(byId.fileId, entry.fileId);
    EXPECT_EQ(byId.name, entry.name);
    EXPECT_EQ(byId.size, entry.size);
    EXPECT_EQ(byId.unixMode, entry.unixMode);
    EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystemExtended::GetEntryByIdOptionallyDecrypted, ContextOf(entry))
                  .fileId,
              entry.fileId);
    // This call and GetEntryType below take a bool in place of the flags. It has to come from the
    // same flag as the lookup above, or the row that follows to-a would compare the link with its
    // target.
    EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystemInternal::GetEntryId, Path(c.path),
                           (c.flags & FileSystem::GetFlags::kFollowLinks) != 0),
              entry.fileId);
    EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystemInternal::GetEntryType, Path(c.path),
                           (c.flags & FileSystem::GetFlags::kFollowLinks) != 0),
              entry.type);
  }

  // Without metadata the entry is what the path manager resolved.
  const FsEntry bare = Entry(client, "/docs/a.txt", FileSystem::GetFlags::kSkipMetadata);
  EXPECT_EQ(bare.name, "a.txt");
  // The table above shows this same file with size 5 and mode 0100644, so the zeros here mean
  // fields left unfilled, not an empty file.
  EXPECT_EQ(bare.size, 0u);
  EXPECT_EQ(bare.unixMode, 0u);

  const FsEntry deep = Entry(client, "/docs/sub/deep.bin");
  const FsEntry sub = Entry(client, "/docs/sub");
  const FsEntry docs = Entry(client, "/docs");
  // The path comes back relative to the root, with no leading slash, although the lookup was made
  // with one.
  EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystemExtended::GetEntryPath, TreeId(deep), kLive).generic_string(),
            "docs/sub/deep.bin");
  EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystemInternal::GetEntryParentId, TreeId(deep), kLive),
            TreeId(sub));
  // The root has no parent, which is told by a nil id and not by an exception.
  EXPECT_TRUE(CallExternal(0, client.Actor(), &FileSystemInternal::GetEntryParentId, FileId::Root(), kLive).IsNil());
  struct Subtree {
    FileId root;
    FileId id;
    bool inside;
  };
  // The test is strict and has a direction. deep.bin is inside sub, docs and the root, at whatever
  // depth, but docs is not inside itself, and neither sub nor the root is inside deep.bin.
  for (const Subtree& s :
       {Subtree{TreeId(docs), TreeId(deep), true}, Subtree{FileId::Root(), TreeId(deep), true},
        Subtree{TreeId(sub), TreeId(deep), true}, Subtree{TreeId(deep), TreeId(sub), false},
        Subtree{TreeId(docs), TreeId(docs), false}, Subtree{TreeId(deep), FileId::Root(), false}}) {
    EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystemExtended::IsInSubtree, s.root, s.id), s.inside);
  }

  // Another client finds the same entries under the same paths once the
  // metadata went through the hub.
  FsClient& second = fs_.Second();
  // The first argument is the client whose changes go out, the second the one that takes them in.
  // Without this step the second client could not be expected to know the tree.
  fs_.Sync(client, second);
  const FsEntry theirs = Entry(second, "/docs/sub/deep.bin");
  EXPECT_EQ(theirs.fileId, deep.fileId);
  EXPECT_EQ(theirs.linkId, deep.linkId);
  EXPECT_EQ(theirs.size, 3000u);
  // The id comes from the first client's lookup. It works here because link ids are the same for
  // both clients, as checked just above.
  EXPECT_EQ(CallExternal(0, second.Actor(), &FileSystemExtended::GetEntryPath, TreeId(deep), kLive).generic_string(),
            "docs/sub/deep.bin");
  EXPECT_EQ(NamesOf(List(second, "/docs")), (std::set<std::string>{"a.txt", "sub", "empty", "to-a"}));

  const Thrown missing = ThrownBy<InvalidPathException>([&] { Entry(client, "/docs/missing"); });
  EXPECT_EQ(missing.message, "The path is invalid.");
  // Here the first component of the path is already missing, while above only the last one was.
  // Both give the same type and text.
  EXPECT_EQ(ThrownBy<InvalidPathException>([&] {
              CallExternal(0, client.Actor(), &FileSystemInternal::GetEntryId, Path("/nowhere/x"), false);
            }).message,
            "The path is invalid.");
}

// A new directory or link is never written again after it is made: the
// listing and the entry show the times it was made with, to the nanosecond.
TEST_F(FileSystemActorEntriesTest, ANewDirectoryAndLinkListWithTheTimesTheirEntriesShow) {
  FsClient& client = fs_.First();
  MakeTree(client);
  // Besides sub, empty and to-a the loop also meets a.txt, whose listed times must agree with its
  // entry in the same way.
  for (const FsEntry& listed : List(client, "/docs")) {
    SCOPED_TRACE(listed.name);
    const FsEntry entry = Entry(client, Path("/docs") / listed.name);
    EXPECT_NE(entry.creationTime, 0u);
    EXPECT_EQ(listed.creationTime, entry.creationTime);
    EXPECT_EQ(listed.updateTime, entry.updateTime);
  }
}

TEST_F(FileSystemActorEntriesTest, ExistenceTestsAnswerByTypeAndOnlyDirectoriesAreEmptyOrNot) {
  FsClient& client = fs_.First();
  MakeTree(client);
  // At most one of the two is true. Both are false for a path that is neither a file nor a
  // directory.
  struct Case {
    std::string path;
    bool file;
    bool dir;
  };
  // to-a points to a file, yet FileExists denies it, because the link itself is tested and not its
  // target. A missing name and a path that leads through a file, /top.txt/below, answer false to
  // both questions and do not throw.
  for (const Case& c :
       {Case{"/docs/a.txt", true, false}, Case{"/docs", false, true}, Case{"", false, true},
        Case{"/docs/to-a", false, false}, Case{"/docs/none", false, false}, Case{"/top.txt/below", false, false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystem::FileExists, Path(c.path)), c.file);
    EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystem::DirExists, Path(c.path)), c.dir);
  }
  EXPECT_TRUE(CallExternal(0, client.Actor(), &FileSystem::IsDirEmpty, Path("/docs/empty")));
  EXPECT_FALSE(CallExternal(0, client.Actor(), &FileSystem::IsDirEmpty, Path("/docs")));
  // Unlike the two existence tests, IsDirEmpty has no answer for a path that is not a directory:
  // it throws, and the type tells a file from a missing name.
  EXPECT_EQ(ThrownBy<NotDirException>([&] {
              CallExternal(0, client.Actor(), &FileSystem::IsDirEmpty, Path("/docs/a.txt"));
            }).message,
            "This is not a directory.");
  EXPECT_EQ(ThrownBy<InvalidPathException>([&] {
              CallExternal(0, client.Actor(), &FileSystem::IsDirEmpty, Path("/docs/gone"));
            }).message,
            "The path is invalid.");
}

TEST_F(FileSystemActorEntriesTest, PartialListingsContinueFromTheirCursorUntilItIsEmpty) {
  FsClient& client = fs_.First();
  client.Close(client.CreateDir("/many"));
  std::set<std::string> created;
  // The number in the name is also the file's size, so f0 is empty and f22 holds 22 bytes. The
  // check further down can then work out the expected size from the name alone.
  for (int i = 0; i < 23; ++i) {
    const std::string name = "f" + std::to_string(i);
    client.WriteFile("/many/" + name, std::string(static_cast<size_t>(i), 'x'));
    created.insert(name);
  }
  client.Close(client.CreateDir("/many/zdir"));
  // With zdir there are 24 entries. The page sizes below are chosen around that number: well under
  // it, exactly 24, and 100, which is more than there are.
  created.insert("zdir");
  client.Close(client.CreateDir("/void"));

  // Every page holds at most the count asked for; the pages together hold
  // every entry once, with its size.
  for (const uint64_t page : {uint64_t{1}, uint64_t{5}, uint64_t{10}, uint64_t{24}, uint64_t{100}}) {
    SCOPED_TRACE("page " + std::to_string(page));
    std::vector<FsEntry> seen;
    // A default tuple as the cursor starts the listing at the beginning.
    Tuple cursor;
    size_t pages = 0;
    do {
      ReadDirResult result =
          CallExternal(0, client.Actor(), &FileSystem::ReadDirPartial, Path("/many"), cursor, page);
      ASSERT_LE(result.entries.size(), page);
      // Guards against an endless loop. Pages of one entry need 24 rounds, and one more is allowed
      // for a last page that turns out empty, so a 26th page fails the test at once.
      ASSERT_LE(++pages, created.size() + 1) << "the cursor does not advance";
      seen.insert(seen.end(), result.entries.begin(), result.entries.end());
      // Only the cursor says whether more is to come. A page shorter than asked for, or an empty
      // one, does not end the loop by itself.
      cursor = std::move(result.continuation);
    } while (cursor.GetRange().Size() != 0);
    // The count and the set of names are needed together: an entry delivered on two pages would
    // vanish in the set but makes the count too large.
    EXPECT_EQ(seen.size(), created.size());
    EXPECT_EQ(NamesOf(seen), created);
    for (const FsEntry& entry : seen) {
      // zdir has to be skipped, since its name holds no number and std::stoul would throw on
      // "dir".
      if (entry.type == FsEntry::Type::File) {
        EXPECT_EQ(entry.size, std::stoul(entry.name.substr(1))) << entry.name;
      }
    }
    // One page is demanded only when the limit exceeds the number of entries, which here is the
    // case for 100. With a page of exactly 24 the listing may still hand out a cursor and need a
    // second, empty page.
    if (page >= created.size() + 1) {
      EXPECT_EQ(pages, 1u);
    }
  }
  const std::vector<FsEntry> whole = List(client, "/many");
  EXPECT_EQ(whole.size(), created.size());
  EXPECT_EQ(NamesOf(whole), created);
  EXPECT_TRUE(List(client, "/void").empty());
  // An empty directory gives no entries and an empty cursor straight away, so a loop like the one
  // above ends after one call.
  const ReadDirResult empty =
      CallExternal(0, client.Actor(), &FileSystem::ReadDirPartial, Path("/void"), Tuple(), uint64_t{10});
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.continuation.GetRange().Size(), 0u);
  EXPECT_EQ(ThrownBy<InvalidPathException>([&] { List(client, "/nothing"); }).message, "The path is invalid.");
}

TEST_F(FileSystemActorEntriesTest, PrefetchListsOnlyFilesInByteOrderOfTheirNames) {
  FsClient& client = fs_.First();
  client.Close(client.CreateDir("/p"));
  // Names are unique regardless of letter case; byte order puts capitals
  // first.
  for (const char* name : {"b", "a", "C", "ab"}) {
    client.WriteFile(std::string("/p/") + name, name);
  }
  // The directory and the link are there to be left out. Neither of their ids appears in an
  // expected result below.
  client.Close(client.CreateDir("/p/sub"));
  client.Close(client.CreateLink("/p/zlink", "/p/a"));
  // The prefetch call returns bare file ids, so the expected names have to be turned into ids
  // through an ordinary listing.
  std::map<std::string, FileId> ids;
  for (const FsEntry& entry : List(client, "/p")) {
    ids[entry.name] = entry.fileId;
  }
  const FileId dir = TreeId(Entry(client, "/p"));
  struct Case {
    uint32_t count;
    std::vector<std::string> names;
  };
  // A count of 0 means no limit and gives all four files. A count of 2 keeps the first two in byte
  // order, C and a, and 9 gives the four that exist.
  for (const Case& c : {Case{0, {"C", "a", "ab", "b"}}, Case{2, {"C", "a"}}, Case{9, {"C", "a", "ab", "b"}}}) {
    std::vector<FileId> expected;
    for (const std::string& name : c.names) {
      expected.push_back(ids.at(name));
    }
    EXPECT_EQ(CallExternal(0, client.Actor(), &FileSystemInternal::ReadDirForPrefetch, dir, c.count, kLive),
              expected)
        << "count " << c.count;
  }
}

TEST_F(FileSystemActorEntriesTest, StoredEntriesAndWholeListingsCarryTypesSizesAndKeys) {
  FsClient& client = fs_.First();
  MakeTree(client);
  const FsEntry a = Entry(client, "/docs/a.txt");
  const FsEntryResult stored =
      CallExternal(0, client.Actor(), &FileSystemInternal::GetEncryptedEntry, TreeId(a), kLive);
  EXPECT_FALSE(stored.offline);
  EXPECT_EQ(stored.entry.fileId, a.fileId);
  EXPECT_EQ(stored.entry.linkId, a.linkId);
  EXPECT_EQ(stored.entry.type, FsEntry::Type::File);
  EXPECT_EQ(stored.entry.size, 5u);

  // An id that names nothing is a default entry, not an error.
  const FileId unknown(987654321, 1);
  const FsEntryResult none = CallExternal(0, client.Actor(), &FileSystemInternal::GetEncryptedEntry, unknown, kLive);
  EXPECT_TRUE(none.entry.fileId.IsNil());
  EXPECT_EQ(none.entry.type, FsEntry::Type::None);
  EXPECT_EQ(none.entry.size, 0u);

  const FsEntry docs = Entry(client, "/docs");
  const PreloadDirEntriesResult listing =
      CallExternal(0, client.Actor(), &FileSystemInternal::ReadDirForPinning, TreeId(docs), kLive);
  EXPECT_FALSE(listing.offline);
  // Collected in a map because the order of the children is not part of what is checked.
  std::map<std::string, FsEntry::Type> types;
  for (const EntryWithKey& child : listing.entries) {
    types[child.entry.name] = child.entry.type;
    // The link and the directories must come with a key too, not only the file.
    EXPECT_FALSE(child.key.empty()) << child.entry.name;
  }
  EXPECT_EQ(types, (std::map<std::string, FsEntry::Type>{{"a.txt", FsEntry::Type::File},
                                                         {"empty", FsEntry::Type::Dir},
                                                         {"sub", FsEntry::Type::Dir},
                                                         {"to-a", FsEntry::Type::Link}}));
}

/// The preloader's side of a walk: a preloader that only lends the iterator
/// its type, state and logger, on an actor of its own.
class WalkController final : public PreloadController {
 public:
  // The bodies are empty and the callbacks are dropped without being called. This controller
  // therefore serves only a walk that does not wait for a fetch, a pin or an unpin to complete.
  void FetchAsync(const std::shared_ptr<BlockStore::GetRequest>&, RequestCallback, RequestCallback) override {}
  void OnPreloaderFinished(Preloader*) override {}
  void UnpinAsync(const FileId&, DoneCallback) override {}
  void PinRanges(const std::vector<TupleRange>&, DoneCallback, DoneCallback) override {}
  void UnpinRanges(const std::vector<TupleRange>&, DoneCallback, DoneCallback) override {}
};

TEST_F(FileSystemActorEntriesTest, TheEntryIteratorWalksARealTreeThroughTheActor) {
  FsClient& client = fs_.First();
  MakeTree(client);
  client.Close(client.CreateDir("/docs/sub/inner"));
  client.WriteFile("/docs/sub/inner/leaf", "leaf");
  // The walks run inside this actor's Run call and not on the test's own thread, so the iterator
  // awaits the file-system actor from within another actor.
  ActorSystem& system = client.Chain().System();
  ActorRef walker =
      system.CreateActorOf(system.GetDispatcher(), "Walker", [] { return new callable_test::RunnerActor(); });
  const FsEntry docs = Entry(client, "/docs");

  // Every entry below the root once, each directory before its children;
  // a pin also asks whether its root still exists.
  for (const PreloadType type : {PreloadType::Sim, PreloadType::Pin}) {
    std::vector<std::string> delivered;
    // The lambda captures the test's locals by reference, and delivered is read right afterwards.
    // Both rely on FinishRunnerCall returning only once the run is over.
    callable_test::FinishRunnerCall(
        MakeExternalCall(0, walker, &callable_test::Runner::Run, std::function<void()>([&] {
                           // The order of these locals matters. The params are given the
                           // controller's address and the iterator gets a plain pointer to the
                           // preloader, so both must be declared before their users in order to be
                           // destroyed after them.
                           WalkController controller;
                           Logger logger("Walk");
                           SecureString key;
                           const PreloadEntry root{docs, "docs", SecureString()};
                           const Preloader::Params params(&controller, ActorRef(client.Actor()), logger, type, root,
                                                          key);
                           std::unique_ptr<Preloader> owner;
                           if (type == PreloadType::Pin) {
                             owner = std::make_unique<PinPreloader>(params);
                           } else {
                             owner = std::make_unique<SimPreloader>(params, std::vector<FsEntry>{});
                           }
                           PreloaderEntryIterator iterator(root, SecureString(), client.Actor(), fs_test::kBlockSize,
                                                           owner.get());
                           while (true) {
                             // A null file marks the end of the walk. Until then each entry is
                             // reported done through OnFileDone before the next one is awaited.
                             PreloaderEntryIteratorBase::NextResult next = iterator.AwaitNext({});
                             if (next.file == nullptr) {
                               break;
                             }
                             delivered.push_back(next.file->path);
                             iterator.OnFileDone(*next.file);
                           }
                         })),
        system, walker, __FILE__, __LINE__);
    // The paths begin with the name given in the root PreloadEntry, and the root itself is
    // delivered too, which makes eight entries.
    const std::vector<std::string> expectedSet{
        "docs",           "docs/a.txt",          "docs/empty", "docs/sub", "docs/sub/deep.bin",
        "docs/sub/inner", "docs/sub/inner/leaf", "docs/to-a"};
    // A sorted copy is compared because the order among siblings is left open. delivered keeps its
    // own order for the checks below, and an entry delivered twice would still show up here.
    std::vector<std::string> sorted = delivered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expectedSet) << "type " << static_cast<int>(type);
    // Gives the position in the order of delivery. A path that was not delivered gives
    // delivered.size(), which is past every real position.
    const auto at = [&](const std::string& path) {
      return std::find(delivered.begin(), delivered.end(), path) - delivered.begin();
    };
    EXPECT_EQ(at("docs"), 0);
    EXPECT_LT(at("docs/sub"), at("docs/sub/inner"));
    EXPECT_LT(at("docs/sub/inner"), at("docs/sub/inner/leaf"));
  }

  // A pin whose root is gone ends without delivering anything.
  FsEntry gone = docs;
  gone.fileId = FileId(987654321, 1);
  gone.linkId = LinkId(gone.fileId);
  size_t deliveredOfGone = 0;
  callable_test::FinishRunnerCall(
      MakeExternalCall(0, walker, &callable_test::Runner::Run, std::function<void()>([&] {
                         WalkController controller;
                         Logger logger("Walk");
                         SecureString key;
                         const PreloadEntry root{gone, "docs/gone", SecureString()};
                         const Preloader::Params params(&controller, ActorRef(client.Actor()), logger,
                                                        PreloadType::Pin, root, key);
                         PinPreloader owner(params);
                         PreloaderEntryIterator iterator(root, SecureString(), client.Actor(), fs_test::kBlockSize,
                                                         &owner);
                         while (iterator.AwaitNext({}).file != nullptr) {
                           ++deliveredOfGone;
                         }
                         EXPECT_EQ(iterator.GetPathState("docs/gone"), 2);
                       })),
      system, walker, __FILE__, __LINE__);
  EXPECT_EQ(deliveredOfGone, 0u);
  // The actor is shared by all three walks, so it is stopped only after the last one.
  system.StopActor(walker, test_support::kDeadline);
}

TEST_F(FileSystemActorEntriesTest, ARegularUserListsTheVirtualTreeOfItsSharesWholeAndTheirContentsAsUsual) {
  FsClient& admin = fs_.First();
  for (const char* dir : {"/proj", "/proj/team", "/proj/other", "/top", "/secret"}) {
    admin.Close(admin.CreateDir(dir));
  }
  admin.WriteFile("/proj/team/plan.md", "plan");
  admin.WriteFile("/proj/other/x", "x");
  admin.WriteFile("/top/t", "tt");
  // /proj itself is not shared, only two directories below it are, and /secret is shared with
  // nobody. The checks below depend on both.
  const ShareAccess team = fs_.ShareOf("/proj/team", Permissions(Permission::Read), "team");
  const ShareAccess other = fs_.ShareOf("/proj/other", Permissions{Permission::Read, Permission::Write}, "other");
  const ShareAccess top = fs_.ShareOf("/top", Permissions(Permission::Read), "top");
  // The admin's synchronization has to come before the user's: the user can take in only what has
  // already gone out through the hub.
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({team, other, top});
  user.Chain().Synchronize();

  // The root and the directory above two shares are virtual: each comes
  // whole whatever the page asked for. A share root shows its stored
  // metadata; a directory only the virtual tree holds has none.
  struct Case {
    std::string path;
    std::set<std::string> names;
  };
  // /proj shows up in the root although no share covers it, because team and other lie below it.
  // /secret must not show up.
  for (const Case& c : {Case{"", {"proj", "top"}}, Case{"/proj", {"team", "other"}}}) {
    SCOPED_TRACE(c.path);
    const std::vector<FsEntry> listed = List(user, c.path);
    EXPECT_EQ(NamesOf(listed), c.names);
    for (const FsEntry& entry : listed) {
      EXPECT_EQ(entry.type, FsEntry::Type::Dir) << entry.name;
      EXPECT_EQ(entry.unixMode, 040755u) << entry.name;
      // Both sides are booleans: for proj the time must be 0, for team, other and top it must not
      // be.
      EXPECT_EQ(entry.creationTime != 0, entry.name != "proj") << entry.name;
    }
    // One entry is asked for, but both come, and the empty cursor says that nothing is left to
    // continue with.
    const ReadDirResult page =
        CallExternal(0, user.Actor(), &FileSystem::ReadDirPartial, Path(c.path), Tuple(), uint64_t{1});
    EXPECT_EQ(page.entries.size(), c.names.size());
    EXPECT_EQ(page.continuation.GetRange().Size(), 0u);
  }
  // The virtual root shows the defaults of a directory and the process's ids.
  const FsEntry root = Entry(user, "");
  EXPECT_TRUE(root.isRoot);
  EXPECT_EQ(root.unixMode, 040755u);
  EXPECT_EQ(root.unixUid, static_cast<uint32_t>(::getuid()));

  // Inside a share the listing is the stored directory's.
  const std::vector<FsEntry> inside = List(user, "/proj/team");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].name, "plan.md");
  EXPECT_EQ(inside[0].size, 4u);
  EXPECT_EQ(Entry(user, "/top/t").size, 2u);
  // A directory that was not shared is reported as absent, without an authorization error, while
  // the virtual /proj counts as existing.
  EXPECT_FALSE(CallExternal(0, user.Actor(), &FileSystem::DirExists, Path("/secret")));
  EXPECT_TRUE(CallExternal(0, user.Actor(), &FileSystem::DirExists, Path("/proj")));
}

TEST_F(FileSystemActorEntriesTest, WithoutTheReadRightOnlyTheBareEntryIsHandedOut) {
  FsClient& admin = fs_.First();
  admin.Close(admin.CreateDir("/closed"));
  admin.WriteFile("/closed/f", "hidden");
  // The share is made with an empty set of permissions, so the user gets to know the directory
  // without the right to read it.
  const ShareAccess closed = fs_.ShareOf("/closed", Permissions(), "closed");
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({closed});
  user.Chain().Synchronize();

  // The bare entry still gives the name, and its ids are used below to try the lookup by id. The
  // size stays 0 although the file holds "hidden".
  const FsEntry bare = Entry(user, "/closed/f", FileSystem::GetFlags::kSkipMetadata);
  EXPECT_EQ(bare.name, "f");
  EXPECT_EQ(bare.size, 0u);
  const std::vector<std::function<void()>> refused = {
      [&] { Entry(user, "/closed/f"); },
      [&] { List(user, "/closed"); },
      [&] { CallExternal(0, user.Actor(), &FileSystem::IsDirEmpty, Path("/closed")); },
      [&] { CallExternal(0, user.Actor(), &FileSystem::GetEntryById, ContextOf(bare)); },
      [&] {
        // The directory's id is fetched with kSkipMetadata because a plain lookup would itself be
        // refused, and the exception would then come from the lookup and not from the prefetch
        // call under test.
        CallExternal(0, user.Actor(), &FileSystemInternal::ReadDirForPrefetch,
                     TreeId(Entry(user, "/closed", FileSystem::GetFlags::kSkipMetadata)), uint32_t{0}, kLive);
      },
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(ThrownBy<AuthorizationException>(refused[i]).message, "Authorization exception.") << "call " << i;
  }
}

/// Hears the root point on the actor's thread.
class RootPointRecorder {
 public:
  void Heard(const std::string& point) {
    std::lock_guard<std::mutex> guard(mutex_);
    heard_.push_back(point);
  }
  // Called from the test's thread while the actor's thread may be adding to the list, so reading
  // the size needs the lock as well.
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heard_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(FileSystemActorEntriesTest, ARootPointObserverIsRemovedByAnEqualHandlerAndOnlyOnce) {
  FsClient& client = fs_.First();
  RootPointRecorder first;
  RootPointRecorder second;
  using Handler = ExternalMethodEventHandler<RootPointRecorder, const std::string&>;
  // Makes a new handler object on every call. The one passed to remove is therefore not the one
  // add registered, and the two can match only by being equal.
  const auto handlerOf = [](RootPointRecorder& recorder) -> FileSystemControl::RootPointHandler {
    return std::make_shared<Handler>(&recorder, &RootPointRecorder::Heard);
  };
  const auto add = [&](RootPointRecorder& recorder) {
    CallExternal(0, client.Actor(), &FileSystemControl::RegisterRootPointObserver, handlerOf(recorder));
  };
  const auto remove = [&](RootPointRecorder& recorder) {
    CallExternal(0, client.Actor(), &FileSystemControl::DeregisterRootPointObserver, handlerOf(recorder));
  };
  add(first);
  add(second);
  // A registration is heard by all observers registered at that moment, the new one included.
  // Adding first gives it 1, and adding second brings first to 2 and second to 1.
  EXPECT_EQ(first.Count(), 2u);
  EXPECT_EQ(second.Count(), 1u);
  // A handler equal to the first (another object, same subscriber) takes it
  // away; the second stays registered and hears the next registration.
  remove(first);
  // The second removal finds no equal handler any more. It must neither throw nor take away second
  // in its place.
  remove(first);
  add(first);
  EXPECT_EQ(first.Count(), 3u);
  EXPECT_EQ(second.Count(), 2u);
  // Now second leaves and returns while first stays. The new registration is heard by both, which
  // gives 4 and 3.
  remove(second);
  add(second);
  EXPECT_EQ(first.Count(), 4u);
  EXPECT_EQ(second.Count(), 3u);
  // The handlers point to recorders that live on this test's stack, while the chain belongs to the
  // fixture and outlives them. They have to be removed before the recorders are gone.
  remove(first);
  remove(second);
}

// A path typed in NFC reaches, and the path cache keeps, this client's
// directory stored in NFD while no entry is called so in NFC; once another
// client's directory of that very spelling comes in, the path reaches that
// one, and no cached walk leads past it to the twin.
TEST_F(FileSystemActorEntriesTest, APathCachedThroughTheOtherFormReachesTheTwinAnotherClientMakesLater) {
  // Both spell the same visible name: NFC has one code point for the accented letter, NFD a plain
  // e followed by a combining accent. As byte strings they differ, with 5 and 6 bytes.
  const std::string nfc = "caf\xC3\xA9";
  const std::string nfd = "cafe\xCC\x81";
  FsClient& mine = fs_.First();
  FsClient& theirs = fs_.Second();
  mine.Close(mine.CreateDir("/d"));
  mine.Close(mine.CreateDir("/d/" + nfc));
  mine.WriteFile("/d/" + nfc + "/mine.txt", "mine");
  // The directory was made under the NFC name, but the listing shows it in NFD, the form in which
  // the client stores it.
  EXPECT_EQ(NamesOf(List(mine, "/d")), std::set<std::string>{nfd});
  EXPECT_EQ(mine.ReadFile("/d/" + nfc + "/mine.txt"), "mine");
  fs_.Sync(mine, theirs);
  // CreateDir would store the name in NFD, as seen above. This helper puts in an entry that keeps
  // the NFC spelling, and the returned key tells later which of the two directories was reached.
  const EntryKey twin = fs_.StoreForeignEntry(theirs, "/d", nfc, FsEntry::Type::Dir);
  fs_.StoreForeignEntry(theirs, "/d/" + nfc, "theirs.txt", FsEntry::Type::File);
  fs_.Sync(theirs, mine);
  // The NFC path was walked before the twin arrived, so a stale cached step would still lead to
  // the client's own directory and give another file id.
  EXPECT_EQ(Entry(mine, "/d/" + nfc).fileId, twin.fileId);
  EXPECT_EQ(NamesOf(List(mine, "/d/" + nfc)), std::set<std::string>{"theirs.txt"});
  // Only the entry of theirs.txt was stored and no content was written, so it reads as empty.
  EXPECT_EQ(mine.ReadFile("/d/" + nfc + "/theirs.txt"), "");
  // The exact spelling now wins, so mine.txt can no longer be reached through NFC. It is not lost:
  // the NFD path below still reads it.
  EXPECT_THROW(mine.Open("/d/" + nfc + "/mine.txt", DesiredAccess::kRead), InvalidPathException);
  EXPECT_EQ(mine.ReadFile("/d/" + nfd + "/mine.txt"), "mine");
}

// A directory deleted through a path of the other form leaves no cached path
// to it in either: a make below it finds no directory, and nothing is made
// that no listing shows.
TEST_F(FileSystemActorEntriesTest, ADirectoryDeletedThroughTheOtherFormLeavesNoCachedPathToIt) {
  const std::string nfc = "caf\xC3\xA9";
  const std::string nfd = "cafe\xCC\x81";
  FsClient& client = fs_.First();
  client.Close(client.CreateDir("/e"));
  client.Close(client.CreateDir("/e/" + nfd));
  // The first pass deletes through NFD, the second through NFC. In each, kept is the spelling that
  // the deletion did not use.
  for (const std::string& gone : {nfd, nfc}) {
    SCOPED_TRACE(gone == nfd ? "deleted in NFD" : "deleted in NFC");
    const std::string kept = gone == nfd ? nfc : nfd;
    client.Close(client.CreateDir("/e/" + nfd + "/sub"));
    // Both spellings walked, so that the cache holds both.
    client.WriteFile("/e/" + nfd + "/sub/a.txt", "a");
    client.WriteFile("/e/" + nfc + "/sub/b.txt", "b");
    // The files go first, so that sub is empty when DeleteDir gets it. Both are deleted through
    // one spelling, although each was written through a different one.
    for (const char* name : {"/sub/a.txt", "/sub/b.txt"}) {
      CallExternal(0, client.Actor(), &FileSystem::Delete, Path("/e/" + gone + name));
    }
    CallExternal(0, client.Actor(), &FileSystem::DeleteDir, Path("/e/" + gone + "/sub"));
    // The spelling not used for the deletion is tried first, since its cached path is the one that
    // a removal by the given path alone would leave behind.
    EXPECT_THROW(client.Create("/e/" + kept + "/sub/c.txt"), InvalidPathException);
    EXPECT_THROW(client.Create("/e/" + gone + "/sub/c.txt"), InvalidPathException);
    // Shows that neither sub nor a c.txt was left behind, and gives the second pass the same empty
    // directory to start from.
    EXPECT_TRUE(List(client, "/e/" + nfd).empty());
  }
}

}  // namespace

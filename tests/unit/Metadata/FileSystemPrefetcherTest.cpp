// The sibling prefetcher where users meet it: registered with a client's
// metadata-store actor over its own LMDB file, told of every fetch its cache
// makes from the hub's store chain (a server metadata-store actor on LMDB in
// this process), reading only what the cache holds. Directories are reached
// through links whose ids differ from their FileIds, and children live under
// the LinkId: the prefetched ranges must be the siblings' own listings.
#include "Metadata/FileSystemPrefetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/ExternalQuery.h"
#include "Actors/MethodCallMessage.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "HubFileSystemProcedures.h"
#include "MetaStoreActors.h"
#include "TempDir.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"
#include "TestDeadline.h"

namespace {

/// A directory entry: the link it is reached through, the node, its type and
/// the first byte of its name hash, which orders the entries of a directory.
struct Entry {
  LinkId link;
  FileId file;
  FsEntry::Type type;
  char hash;
};

const FileId kRoot = FileId::Root();
const Entry kP{LinkId(FileId(1000, 3)), FileId(1001, 3), FsEntry::Type::Dir, 'P'};
const Entry kA{LinkId(FileId(2000, 3)), FileId(2001, 3), FsEntry::Type::Dir, 'A'};
const Entry kFile{LinkId(FileId(2500, 3)), FileId(2500, 3), FsEntry::Type::File, 'a'};
const Entry kLink{LinkId(FileId(2600, 3)), FileId(2601, 3), FsEntry::Type::Link, 'b'};
const Entry kB{LinkId(FileId(3000, 3)), FileId(3001, 3), FsEntry::Type::Dir, 'c'};
const Entry kC{LinkId(FileId(4000, 3)), FileId(4001, 3), FsEntry::Type::Dir, 'd'};

const NodeKvHelper& Nodes() {
  static const std::unique_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(KelsumVersion::V11);
  return *nodes;
}

TupleRange RangeOf(const MutableBufferPair& range) {
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

class FileSystemPrefetcherTest : public ::testing::Test {
 protected:
  FileSystemPrefetcherTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    hub_ = StoreActorsTest::StartHubStore(system_, OpenLmdb("hub"));

    // P under the root, and in P the directories A, B and C, a file and a
    // link, each directory with one file of its own.
    auto batch = CallExternal(0, hub_, &TupleKeyStore::CreateWriteBatch);
    PutEntry(*batch, kRoot, kP);
    for (const Entry& child : {kA, kFile, kLink, kB, kC}) {
      PutEntry(*batch, kP.link, child);
    }
    int n = 0;
    for (const Entry& directory : {kA, kB, kC}) {
      PutEntry(*batch, directory.link,
               Entry{LinkId(FileId(5000 + n, 3)), FileId(5000 + n, 3), FsEntry::Type::File, 'x'});
      ++n;
    }
    // A parent link of the root, as no client writes one: only the test of
    // the root keeps it from being followed.
    batch->Put(Nodes()
                   .MakeParentLink(ConstKeyValue(EntryKey(kP.link, 'R'),
                                                 EntryValue(Entry{LinkId(kRoot), kRoot, FsEntry::Type::Dir, 'R'})))
                   .key,
               Tuple());
    CallExternal(0, hub_, &TupleKeyStore::Commit, batch);
  }
  ~FileSystemPrefetcherTest() override { system_.Stop(test_support::kDeadline); }

  /// A record of P that another client damaged: it has no entry value.
  void PutDamagedEntry() {
    Tuple damaged;
    damaged.AppendCompact(TupleElement(uint8_t{2}));
    auto batch = CallExternal(0, hub_, &TupleKeyStore::CreateWriteBatch);
    batch->Put(EntryKey(kP.link, 'e'), damaged);
    CallExternal(0, hub_, &TupleKeyStore::Commit, batch);
  }

  std::shared_ptr<LMDBStore> OpenLmdb(const std::string& name) {
    return StoreActorsTest::OpenTupleLmdb(dir_.Path() / name);
  }

  static Tuple EntryKey(const LinkId& directory, char hash) {
    const std::string nameHash(20, hash);
    return Nodes().MakeChildKey(directory, MemRange(nameHash.data(), nameHash.size()));
  }
  static Tuple EntryValue(const Entry& entry) {
    static const std::string bytes = "sealed";
    KvEntryFields fields;
    fields.encryptedName = MemRange(bytes.data(), bytes.size());
    fields.linkId = entry.link;
    fields.fileId = entry.file;
    fields.type = entry.type;
    fields.wrappedEntryKey = fields.encryptedName;
    fields.wrappedBwdKey = fields.encryptedName;
    if (entry.type == FsEntry::Type::Dir) {
      fields.wrappedFwdKey = fields.encryptedName;
    }
    return Nodes().Fwd().MakeValue(fields);
  }
  /// The entry's record in the directory and the parent link it implies.
  static void PutEntry(TupleWriteBatch& batch, const LinkId& directory, const Entry& entry) {
    const Tuple key = EntryKey(directory, entry.hash);
    const Tuple value = EntryValue(entry);
    batch.Put(key, value);
    const KeyValue parentLink = Nodes().MakeParentLink(ConstKeyValue(key, value));
    ASSERT_FALSE(parentLink.IsEmpty());
    batch.Put(parentLink.key, parentLink.value);
  }

  /// A cold client of its own node, its cache told of the prefetcher; with
  /// `builders`, its fetches of listings and parents go to the hub as the
  /// file system's stored procedures, which the hub then serves.
  ActorRef AddClient(uint32_t maxSiblings, bool builders = false) {
    ActorRef client =
        StoreActorsTest::StartClientStore(system_, "Client" + std::to_string(clients_),
                                          OpenLmdb("client" + std::to_string(clients_)), 10 + clients_, hub_);
    ++clients_;
    // Every request the cache builds is seen first by a builder that records
    // its ranges and leaves the request to the next one.
    auto requests = std::make_shared<Requests>();
    requests_.push_back(requests);
    CallExternal(0, client, &MetaStoreCacheControl::RegisterRequestBuilder,
                 MetaStoreCacheControl::RequestBuilder([requests](const std::vector<TupleRange>& ranges, uint32_t) {
                   std::vector<std::string> texts;
                   for (const TupleRange& range : ranges) {
                     texts.push_back(range.ToString());
                   }
                   std::lock_guard<std::mutex> guard(requests->mutex);
                   requests->seen.push_back(std::move(texts));
                   return FetchRequest<TupleRange>();
                 }));
    if (builders) {
      TestHub::RegisterFileSystemProcedures(hub_);
      for (const auto& builder :
           FileSystemRequestBuilders::GetAll(NodeKvHelper::Create(KelsumVersion::V11), FileSystemRequestLimits{})) {
        CallExternal(0, client, &MetaStoreCacheControl::RegisterRequestBuilder, builder);
      }
    }
    // Once the store is open, which gives the prefetcher its context.
    for (auto& prefetcher : CreateFileSystemPrefetchers(NodeKvHelper::Create(KelsumVersion::V11),
                                                        FileSystemPrefetcherLimits{maxSiblings})) {
      HandOver(client, std::move(prefetcher));
    }
    return client;
  }

  /// RegisterCachePrefetcher on the actor's turn. The call templates copy
  /// their arguments, so the owned prefetcher travels in a holder that the
  /// call moves it out of.
  static void HandOver(const ActorRef& client, std::unique_ptr<CachePrefetcher> prefetcher) {
    auto holder = std::make_shared<std::unique_ptr<CachePrefetcher>>(std::move(prefetcher));
    auto call = std::make_unique<MethodCallMessageBase<MetaStoreCacheControl, void>>(
        0, [holder](MetaStoreCacheControl* cache) { cache->RegisterCachePrefetcher(std::move(*holder)); });
    auto query = std::make_unique<ExternalQuery<void>>(std::move(call));
    std::future<void> done = query->GetFuture();
    client->Tell(std::move(query), nullptr);
    done.get();
  }

  /// The records of a range as the client reads them (fetched when its cache
  /// does not hold them).
  static size_t Read(const ActorRef& client, const MutableBufferPair& range) {
    auto found = CallExternal(0, client, &TupleKeyStore::GetIterator, KeyRangeQuery(RangeOf(range), kNoSnapshotId));
    size_t count = 0;
    for (; found->IsValid(); found->MoveNext()) {
      ++count;
    }
    return count;
  }
  static size_t List(const ActorRef& client, const LinkId& directory) {
    return Read(client, Nodes().MakeChildrenRange(directory));
  }
  static size_t ParentLinks(const ActorRef& client, const LinkId& entry) {
    return Read(client, Nodes().MakeParentLinkRange(entry));
  }
  static MetaStorePerf Perf(const ActorRef& client) {
    return CallExternal(0, client, &MetaStoreControlInternal::GetMetaStorePerf);
  }
  /// The prefetches counted once `expected` are, or at the deadline: a
  /// prefetch is counted when its answer comes, after the listing that sent
  /// it has answered.
  static uint64_t Prefetches(const ActorRef& client, uint64_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    uint64_t counted = Perf(client).totalCachePrefetches;
    while (counted < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      counted = Perf(client).totalCachePrefetches;
    }
    return counted;
  }

  /// The ranges of every request one client's cache built, in order.
  struct Requests {
    std::mutex mutex;
    std::vector<std::vector<std::string>> seen;
  };
  std::vector<std::vector<std::string>> Seen(size_t client) {
    std::lock_guard<std::mutex> guard(requests_[client]->mutex);
    return requests_[client]->seen;
  }
  static std::string Listing(const LinkId& directory) {
    return RangeOf(Nodes().MakeChildrenRange(directory)).ToString();
  }

  // The request builders ask the process's kelsum version.
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V11};
  TempDir dir_;
  std::vector<std::shared_ptr<Requests>> requests_;
  ActorSystem system_;
  ActorRef hub_;
  uint32_t clients_ = 0;
};

}  // namespace

TEST_F(FileSystemPrefetcherTest, AFetchedDirectoryAsksForTheListingsOfItsSiblingsUnderTheirLinkIds) {
  PutDamagedEntry();
  const ActorRef client = AddClient(100);
  ASSERT_EQ(ParentLinks(client, kA.link), 1u);
  // Without its parent link in the cache, P's listing asks for nothing more.
  ASSERT_EQ(List(client, kP.link), 6u);
  ASSERT_EQ(List(client, kA.link), 1u);
  // One request of the sibling directories B and C, in key order: not A
  // itself, not the file, the link or the damaged record, and each named by
  // its LinkId, under which its children live.
  EXPECT_EQ(Seen(0),
            (std::vector<std::vector<std::string>>{{RangeOf(Nodes().MakeParentLinkRange(kA.link)).ToString()},
                                                   {Listing(kP.link)},
                                                   {Listing(kA.link)},
                                                   {Listing(kB.link), Listing(kC.link)}}));
  EXPECT_EQ(Prefetches(client, 1), 1u);
  // What the prefetch brought is the sibling's listing.
  EXPECT_EQ(List(client, kB.link), 1u);
}

TEST_F(FileSystemPrefetcherTest, WithTheFileSystemsRequestsTheSiblingsListingsArriveInOnePrefetch) {
  const ActorRef client = AddClient(100, /*builders=*/true);
  ASSERT_EQ(ParentLinks(client, kA.link), 1u);
  ASSERT_EQ(List(client, kP.link), 5u);
  ASSERT_EQ(List(client, kA.link), 1u);
  // The request of B and C went as one stored-procedure call.
  EXPECT_EQ(Seen(0).back(), (std::vector<std::string>{Listing(kB.link), Listing(kC.link)}));
  const uint64_t fetches = Perf(client).totalCacheFetches;
  EXPECT_EQ(List(client, kB.link), 1u);
  EXPECT_EQ(List(client, kC.link), 1u);
  const MetaStorePerf perf = Perf(client);
  EXPECT_EQ(perf.totalCacheFetches, fetches);
  EXPECT_EQ(perf.totalCachePrefetches, 1u);
}

TEST_F(FileSystemPrefetcherTest, TheLimitTakesTheFirstSiblingsNotCachedInKeyOrder) {
  struct Case {
    const char* name;
    uint32_t maxSiblings;
    std::vector<LinkId> cachedFirst;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"one sibling", 1, {}, {Listing(kB.link)}},
      {"the cached one is passed over", 1, {kB.link}, {Listing(kC.link)}},
      {"every sibling cached", 100, {kB.link, kC.link}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const ActorRef client = AddClient(c.maxSiblings);
    for (const LinkId& cached : c.cachedFirst) {
      ASSERT_EQ(List(client, cached), 1u);
    }
    ASSERT_EQ(ParentLinks(client, kA.link), 1u);
    ASSERT_EQ(List(client, kP.link), 5u);
    const size_t before = Seen(i).size();
    ASSERT_EQ(List(client, kA.link), 1u);
    std::vector<std::vector<std::string>> expected = {{Listing(kA.link)}};
    if (!c.asked.empty()) {
      expected.push_back(c.asked);
    }
    const std::vector<std::vector<std::string>> seen = Seen(i);
    EXPECT_EQ(std::vector<std::vector<std::string>>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              expected);
    const uint64_t prefetches = c.asked.empty() ? 0u : 1u;
    EXPECT_EQ(Prefetches(client, prefetches), prefetches);
  }
}

TEST_F(FileSystemPrefetcherTest, FetchesOfOtherRangesOfTheRootOrWithPrefetchingOffAskForNothingMore) {
  const NodeKvHelper& nodes = Nodes();
  struct Case {
    const char* name;
    uint32_t maxSiblings;
    std::function<void(const ActorRef&)> fetch;
  };
  const std::vector<Case> cases = {
      {"prefetching off", 0, [](const ActorRef& client) { List(client, kA.link); }},
      {"a parent-link range", 100, [](const ActorRef& client) { ParentLinks(client, kB.link); }},
      {"a node's metadata record", 100,
       [&nodes](const ActorRef& client) {
         const Tuple key = nodes.MakeKind20Key(kA.link);
         Read(client, MutableBufferPair(MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())));
       }},
      // The root's parent link exists here, and its parent's listing is
      // cached: only the test of the root stops the walk.
      {"the root's listing", 100, [](const ActorRef& client) { List(client, LinkId(kRoot)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActorRef client = AddClient(c.maxSiblings);
    ASSERT_EQ(ParentLinks(client, kA.link), 1u);
    ASSERT_EQ(ParentLinks(client, LinkId(kRoot)), 1u);
    ASSERT_EQ(List(client, kA.link), 1u);
    ASSERT_EQ(List(client, kP.link), 5u);
    c.fetch(client);
    EXPECT_EQ(Perf(client).totalCachePrefetches, 0u);
  }
}

// The kelsum's counters as the hub for tests keeps them, seen by clients
// that share their metadata through it over TLS on 127.0.0.1: each client a
// metadata store on LMDB that pushes the records a client's file system
// writes (directory entries, link records, node metadata, deleted ranges)
// and pulls the counter records (4, 2, n) the hub writes. Entries and file
// data count as far as the root reaches: a directory deleted, by its entry
// or by its children's range, takes its whole tree out of the counts, also
// the deeper records the hub still holds; a move keeps them; a size change
// moves the data size; an external file counts apart; a hub that restarts
// over records whose counters are missing counts them again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "FileSystem/Interface/FsEntry.h"
#include "HubClient.h"
#include "HubMetaStoreService.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "ObjectLayout/Pointers.h"
#include "SharedMetadataClients.h"
#include "TempDir.h"
#include "TestHub.h"

using SharedMetadataTest::Client;

namespace {

constexpr char kKelsum[] = "5d0c7e2a-91b4-4c3f-8e6a-0f1e2d3c4b5a";
constexpr NodeId kA = 21;
constexpr NodeId kB = 22;

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

/// The four counters the hub keeps, as a client reads them; -1 for a
/// counter the client holds no record of.
struct Counts {
  int64_t data = -1;
  int64_t entries = -1;
  int64_t externalCount = -1;
  int64_t externalSize = -1;
  friend bool operator==(const Counts&, const Counts&) = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& counts) {
  return out << "{data " << counts.data << ", entries " << counts.entries << ", external files "
             << counts.externalCount << ", external size " << counts.externalSize << "}";
}

/// An entry of the tree as a client's file system makes it: its directory
/// entry under its parent's link, its link record, and for a file its
/// node's metadata. Names differ in their first eight bytes, which a parent
/// link keeps of the name's hash.
struct Entry {
  std::string name;
  FsEntry::Type type;
  FileId file;
  FileId link;
};

class KelsumCounters : public ::testing::Test {
 protected:
  void SetUp() override { StartHub(0); }
  void TearDown() override {
    clients_.clear();
    hub_.reset();
  }

  void StartHub(uint16_t port) {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.port = port;
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
  }

  Client& AddClient(NodeId node) {
    clients_.push_back(std::make_unique<Client>(node, hub_->CaPem(), kKelsum, hub_->Port(),
                                                dir_.Path() / ("client" + std::to_string(node)), settings_));
    return *clients_.back();
  }

  /// A new entry's identifiers, a link that differs from its file as the
  /// newest format's generator makes them.
  Entry Make(const std::string& name, FsEntry::Type type) {
    ++next_;
    return Entry{name, type, FileId(Version(kA, 1000 + next_)), FileId(Version(kA, 5000 + next_))};
  }

  std::string NameHash(const std::string& name) const {
    std::string hash = name;
    hash.resize(NodeKvHelper::kNameHashSize, '.');
    return hash;
  }

  std::string EntryKey(const FileId& parent, const std::string& name) const {
    const std::string hash = NameHash(name);
    return Bytes(helper_->MakeChildKey(parent, MemRange(hash.data(), hash.size())));
  }

  std::pair<std::string, std::string> EntryRecord(const FileId& parent, const Entry& entry) const {
    static const std::string kBlob = "blob";
    const MemRange blob(kBlob.data(), kBlob.size());
    KvEntryFields fields;
    fields.encryptedName = blob;
    fields.linkId = entry.link;
    fields.fileId = entry.file;
    fields.type = entry.type;
    fields.wrappedEntryKey = blob;
    fields.wrappedBwdKey = blob;
    if (entry.type == FsEntry::Type::Dir) {
      fields.wrappedFwdKey = blob;
    }
    if (entry.type == FsEntry::Type::Link) {
      fields.encryptedLinkTarget = blob;
    }
    return {EntryKey(parent, entry.name), Bytes(helper_->Fwd().MakeValue(fields))};
  }

  /// The partial value a client writes when a file's size changes.
  std::pair<std::string, std::string> SizeRecord(const Entry& file, uint64_t size) const {
    FileMetadata metadata;
    metadata.size = size;
    return {Bytes(helper_->MakeKind20Key(file.file)), Bytes(helper_->Meta().MakeFileMetadataValue(metadata))};
  }

  /// What a client writes for a file linked to an external object.
  std::pair<std::string, std::string> ExternalRecord(const Entry& file, uint64_t size) const {
    FileMetadata metadata;
    metadata.size = size;
    Tuple value =
        helper_->Meta().MakeExternalMetadataValue(ObjectLayout::NoBasePointer{}, ExternalFileMetadata{2, size});
    helper_->Meta().SetFileMetadata(&value, metadata);
    return {Bytes(helper_->MakeKind20Key(file.file)), Bytes(value)};
  }

  /// A new entry: its node first, then its record, each a commit of its own
  /// as a client's file system writes them.
  void Create(Client& client, const FileId& parent, const Entry& entry, std::optional<uint64_t> size = {}) {
    std::vector<std::pair<std::string, std::string>> node{
        {Bytes(helper_->MakeLinkRecordKey(entry.file, entry.link)), Bytes(Tuple())}};
    if (size) {
      node.push_back(SizeRecord(entry, *size));
    }
    client.WriteRecords(node);
    client.WriteRecords({EntryRecord(parent, entry)});
  }

  std::pair<std::string, std::string> ChildrenRange(const FileId& directory) const {
    const MutableBufferPair range = helper_->MakeChildrenRange(directory);
    return {std::string(range.first.Data(), range.first.Size()),
            std::string(range.second.Data(), range.second.Size())};
  }

  Counts Read(Client& client) {
    const auto read = [&](StatsKvHelper::Counter counter) -> int64_t {
      const std::optional<std::string> value = client.Value(Bytes(StatsKvHelper::MakeCounterKey(counter)));
      return value ? static_cast<int64_t>(StatsKvHelper(KeyStackV3).ParseStatValue(ConstTuple(*value))) : -1;
    };
    return Counts{read(StatsKvHelper::Counter::DataSize), read(StatsKvHelper::Counter::Entries),
                  read(StatsKvHelper::Counter::ExternalFilesCount), read(StatsKvHelper::Counter::ExternalFilesSize)};
  }

  /// Both clients push what they wrote and pull what the hub made of it
  /// (a cycle pulls before it pushes).
  void Exchange(Client& a, Client& b) {
    for (int round = 0; round < 2; ++round) {
      a.Synchronize();
      b.Synchronize();
    }
  }

  TempDir dir_;
  std::shared_ptr<BasicSettings> settings_ = std::make_shared<BasicSettings>();
  std::unique_ptr<TestHub::Hub> hub_;
  std::vector<std::unique_ptr<Client>> clients_;
  const std::unique_ptr<NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::Latest);
  uint64_t next_ = 0;
};

TEST_F(KelsumCounters, CreatesWritesMovesAndDeletesMoveTheCountsForEveryClient) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  const FileId root = FileId::Root();
  const Entry docs = Make("docs-dir", FsEntry::Type::Dir);
  const Entry first = Make("first-file", FsEntry::Type::File);
  const Entry second = Make("second-file", FsEntry::Type::File);
  const Entry top = Make("top-file", FsEntry::Type::File);
  const Entry link = Make("symlink", FsEntry::Type::Link);
  const Entry external = Make("external-file", FsEntry::Type::File);
  Create(a, root, docs);
  Create(a, docs.link, first, 100);
  Create(a, docs.link, second, 200);
  Create(a, root, top, 300);
  Create(a, root, link);
  Create(a, root, external);
  a.WriteRecords({ExternalRecord(external, 7000)});
  Exchange(a, b);
  const Counts made{600, 6, 1, 7000};
  EXPECT_EQ(Read(a), made);
  EXPECT_EQ(Read(b), made);

  struct Step {
    const char* what;
    std::function<void()> change;
    Counts expected;
  };
  const Entry archive = Make("archive-dir", FsEntry::Type::Dir);
  const std::vector<Step> steps = {
      {"a file grows", [&] { b.WriteRecords({SizeRecord(first, 1500)}); }, {2000, 6, 1, 7000}},
      {"a file is cut", [&] { a.WriteRecords({SizeRecord(top, 10)}); }, {1710, 6, 1, 7000}},
      {"a file moves to the root",
       [&] {
         // The old record goes and the new one comes in one transaction.
         b.WriteRecords({EntryRecord(root, Entry{"second-moved", second.type, second.file, second.link})},
                        {EntryKey(docs.link, second.name)});
       },
       {1710, 6, 1, 7000}},
      {"a directory moves into a new one",
       [&] {
         Create(a, root, archive);
         a.WriteRecords({EntryRecord(archive.link, docs)}, {EntryKey(root, docs.name)});
       },
       {1710, 7, 1, 7000}},
      {"a file's entry is deleted, its node kept",
       [&] { b.WriteRecords({}, {EntryKey(root, top.name)}); },
       {1700, 6, 1, 7000}},
      {"the external file is deleted",
       [&] { a.WriteRecords({}, {EntryKey(root, external.name)}); },
       {1700, 5, 0, 0}},
      {"a symbolic link is deleted", [&] { b.WriteRecords({}, {EntryKey(root, link.name)}); }, {1700, 4, 0, 0}},
  };
  for (const Step& step : steps) {
    step.change();
    Exchange(a, b);
    EXPECT_EQ(Read(a), step.expected) << step.what;
    EXPECT_EQ(Read(b), step.expected) << step.what;
  }
}

TEST_F(KelsumCounters, ADeletedDirectoryTakesItsWholeTreeWhateverRecordsOfItTheHubStillHolds) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  const FileId root = FileId::Root();
  // Two trees alike: one deleted by its entry and then its children's range
  // (a client's own delete of a directory it holds), one by its children's
  // range alone, from a client that never pulled the children, so that the
  // hub deletes them from the key that names the range.
  struct Tree {
    Entry dir;
    Entry file;
    Entry inner;
    Entry deep;
  };
  std::vector<Tree> trees;
  for (const std::string prefix : {"known", "blind"}) {
    trees.push_back(Tree{Make(prefix + "-dir", FsEntry::Type::Dir), Make(prefix + "-file", FsEntry::Type::File),
                         Make(prefix + "-inner", FsEntry::Type::Dir), Make(prefix + "-deep", FsEntry::Type::File)});
  }
  Create(a, root, trees[0].dir);
  Create(a, root, trees[1].dir);
  Exchange(a, b);
  for (const Tree& tree : trees) {
    Create(a, tree.dir.link, tree.file, 400);
    Create(a, tree.dir.link, tree.inner);
    Create(a, tree.inner.link, tree.deep, 50);
  }
  a.Synchronize();
  a.Synchronize();
  // The hub writes a counter once it is not 0.
  EXPECT_EQ(Read(a), (Counts{900, 8, -1, -1}));

  // B holds the known tree only once it pulls, and deletes it whole.
  b.Synchronize();
  b.WriteRecords({}, {EntryKey(root, trees[0].dir.name)});
  b.WriteRecords({}, {}, {ChildrenRange(trees[0].dir.link)});
  Exchange(b, a);
  EXPECT_EQ(Read(a), (Counts{450, 4, -1, -1}));
  EXPECT_EQ(Read(b), (Counts{450, 4, -1, -1}));
  // The deep file's directory entry is still the hub's: only the children
  // of the deleted directory went with the range.
  const std::string deepKey = EntryKey(trees[0].inner.link, trees[0].deep.name);
  const std::vector<Tuple> held =
      hub_->MetaStoreLiveKeys(kKelsum, TupleRange(ConstTuple(deepKey).GetRange(), ConstTuple(deepKey).GetRange()));
  EXPECT_EQ(held.size(), 1U);

  // A client that pulled nothing of the blind tree's children deletes them
  // by their range; the directory stays.
  Client& c = AddClient(kB + 1);
  c.WriteRecords({}, {}, {ChildrenRange(trees[1].dir.link)});
  Exchange(c, a);
  EXPECT_EQ(Read(a), (Counts{0, 1, -1, -1}));
  EXPECT_EQ(Read(c), (Counts{0, 1, -1, -1}));
}

TEST_F(KelsumCounters, AHubThatStartsOverRecordsWithoutCountersCountsThem) {
  Client& a = AddClient(kA);
  const Entry dir = Make("kept-dir", FsEntry::Type::Dir);
  const Entry file = Make("kept-file", FsEntry::Type::File);
  Create(a, FileId::Root(), dir);
  Create(a, dir.link, file, 1234);
  a.Synchronize();
  a.Synchronize();
  ASSERT_EQ(Read(a), (Counts{1234, 2, -1, -1}));

  // A store from before the counters were kept: none of them.
  std::vector<std::string> counters;
  for (const auto counter : {StatsKvHelper::Counter::DataSize, StatsKvHelper::Counter::Entries}) {
    counters.push_back(Bytes(StatsKvHelper::MakeCounterKey(counter)));
  }
  a.WriteRecords({}, counters);
  a.Synchronize();
  ASSERT_EQ(Read(a), (Counts{-1, -1, -1, -1}));
  const uint16_t port = hub_->Port();
  hub_.reset();
  StartHub(port);
  a.Synchronize();
  a.Synchronize();
  EXPECT_EQ(Read(a), (Counts{1234, 2, -1, -1}));
}

}  // namespace

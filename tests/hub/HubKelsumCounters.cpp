#include "HubKelsumCounters.h"

#include <exception>
#include <utility>
#include <vector>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Interface/FsEntry.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/RangeDeletion.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "Metadata/DirEntryRecords.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"

namespace TestHub {

namespace {

using Counter = StatsKvHelper::Counter;

// Deeper than any tree a test makes; a chain of parent links longer than
// this (a cycle that a client's records made) reaches nothing.
constexpr int kMaxDepth = 4096;

// Addition and subtraction of figures wrap as unsigned numbers do, so that
// a difference added to the stored figures gives the new ones.
KelsumFigures operator+(KelsumFigures a, const KelsumFigures& b) {
  a.dataSize += b.dataSize;
  a.entries += b.entries;
  a.externalFilesCount += b.externalFilesCount;
  a.externalFilesSize += b.externalFilesSize;
  return a;
}

KelsumFigures operator-(KelsumFigures a, const KelsumFigures& b) {
  a.dataSize -= b.dataSize;
  a.entries -= b.entries;
  a.externalFilesCount -= b.externalFilesCount;
  a.externalFilesSize -= b.externalFilesSize;
  return a;
}

// Whether subtracting would take a figure below zero: figures that never
// matched the tree.
bool Underflows(const KelsumFigures& from, const KelsumFigures& less) {
  return from.dataSize < less.dataSize || from.entries < less.entries ||
         from.externalFilesCount < less.externalFilesCount || from.externalFilesSize < less.externalFilesSize;
}

// The counters kept, each with its figure.
struct Kept {
  Counter counter;
  uint64_t KelsumFigures::*figure;
};
constexpr Kept kKept[] = {
    {Counter::DataSize, &KelsumFigures::dataSize},
    {Counter::Entries, &KelsumFigures::entries},
    {Counter::ExternalFilesCount, &KelsumFigures::externalFilesCount},
    {Counter::ExternalFilesSize, &KelsumFigures::externalFilesSize},
};

// Element 1 of a node key (2, id, ...), as the identifier it holds; none
// for any other key.
std::optional<FileId> NodeOf(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() < 3 || KvNumberOf(KvElementAt(key, 0)) != NodeKvHelper::kNodeKeyPrefix) {
    return std::nullopt;
  }
  const TupleElement id = KvElementAt(key, 1);
  if (id.GetType() != TupleElementType::Version) {
    return std::nullopt;
  }
  return FileId(id.GetVersion());
}

uint64_t KindOf(const ConstTuple& key) { return KvNumberOf(KvElementAt(key, 2)); }

}  // namespace

/// Reads the store as it stands; a reader serves one measure, since what
/// it learnt of the tree holds only until the store changes.
class KelsumCounters::Reader {
 public:
  Reader(MetaStore& store, const NodeKvHelper& helper) : store_(store), helper_(helper) {}

  /// What the entries of the change count: each tree with everything
  /// below it, each entry alone, every entry once, only those the root
  /// reaches.
  KelsumFigures Count(const Change& change) {
    for (const FileId& tree : change.trees) {
      if (tree.IsRoot()) {
        AddBelow(tree);
        continue;
      }
      if (const std::optional<Entry> entry = Reached(tree)) {
        if (Add(*entry) && entry->type == FsEntry::Type::Dir) {
          AddBelow(entry->link);
        }
      }
    }
    for (const FileId& link : change.entries) {
      if (link.IsRoot()) {
        continue;
      }
      if (const std::optional<Entry> entry = Reached(link)) {
        Add(*entry);
      }
    }
    return figures_;
  }

  /// The links of a node: its link records', and its own identifier, which
  /// is its link where the format keeps one identifier.
  std::vector<FileId> LinksOf(const FileId& node) {
    std::vector<FileId> links{node};
    const MutableBufferPair range = helper_.MakeLinkRecordRange(node);
    ForEach(range, [&](const ConstTuple& key, const ConstTuple&) {
      if (key.Size() > 3 && KvElementAt(key, 3).GetType() == TupleElementType::Version) {
        links.emplace_back(KvElementAt(key, 3).GetVersion());
      }
    });
    return links;
  }

  /// The link a directory entry's record names, when it is stored.
  std::optional<FileId> LinkAt(const ConstTuple& key) {
    std::optional<FileId> link;
    ForEach({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())},
            [&](const ConstTuple&, const ConstTuple& value) { link = LinkOfValue(value); });
    return link;
  }

  std::optional<FileId> LinkOfValue(const ConstTuple& value) {
    try {
      return FileId(DirEntryRecords::ParseEntryIds(helper_, value).link);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  /// An entry as its directory names it.
  struct Entry {
    FileId link;
    FileId file;
    FsEntry::Type type = FsEntry::Type::None;
    FileId parent;
  };

  template <class Visit>
  void ForEach(const MutableBufferPair& range, Visit&& visit) {
    for (auto found = store_.GetIterator(
             KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
         found->IsValid(); found->MoveNext()) {
      visit(found->GetKey(), found->GetValue());
    }
  }

  /// The entry whose directory entry names the link: found through its
  /// parent link (which the store derives from the directory entry), in
  /// the parent's entries that begin with the link's name tag.
  std::optional<Entry> Find(const FileId& link) {
    std::optional<Entry> entry;
    ForEach(helper_.MakeParentLinkRange(link), [&](const ConstTuple& key, const ConstTuple&) {
      if (entry) {
        return;
      }
      try {
        FileId parent;
        MutableBuffer tag;
        helper_.ParseChildKeyWithSuffix(key, &parent, nullptr, &tag);
        ForEach(helper_.BuildChildKey(parent, tag.GetRange()), [&](const ConstTuple&, const ConstTuple& value) {
          if (entry) {
            return;
          }
          const DirEntryRecords::EntryIds ids = DirEntryRecords::ParseEntryIds(helper_, value);
          if (FileId(ids.link) == link) {
            entry = Entry{link, ids.file,
                          static_cast<FsEntry::Type>(DirEntryRecords::ParseEntryType(helper_, value)), parent};
          }
        });
      } catch (const std::exception&) {
        // A record that does not parse names nothing.
      }
    });
    return entry;
  }

  /// The entry of the link, when the root reaches it.
  std::optional<Entry> Reached(const FileId& link) {
    const std::optional<Entry> entry = Find(link);
    if (!entry) {
      return std::nullopt;
    }
    std::vector<FileId> chain;
    FileId current = entry->parent;
    bool reached = false;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      if (current.IsRoot()) {
        reached = true;
        break;
      }
      if (const auto known = reachedDirs_.find(current); known != reachedDirs_.end()) {
        reached = known->second;
        break;
      }
      chain.push_back(current);
      const std::optional<Entry> above = Find(current);
      if (!above) {
        break;
      }
      current = above->parent;
    }
    for (const FileId& dir : chain) {
      reachedDirs_[dir] = reached;
    }
    return reached ? entry : std::nullopt;
  }

  /// Adds what the entry itself counts; false when it was counted already.
  bool Add(const Entry& entry) {
    if (!counted_.insert(entry.link).second) {
      return false;
    }
    ++figures_.entries;
    if (entry.type != FsEntry::Type::File) {
      return true;
    }
    uint64_t size = 0;
    bool external = false;
    const Tuple key = helper_.MakeKind20Key(entry.file);
    ForEach({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())},
            [&](const ConstTuple&, const ConstTuple& value) {
              try {
                // Element 2 holds the file metadata, whose element 0 is the
                // size, in every format that keeps node records.
                const TupleElement metadata = KvElementAt(value, 2);
                if (metadata.GetType() == TupleElementType::Tuple) {
                  size = KvNumberOf(KvElementAt(ConstTuple(metadata), 0));
                }
                external = helper_.Meta().ParseExternalMetadata(value).kind != 0;
              } catch (const std::exception&) {
                // A value that does not parse tells no size.
              }
            });
    if (external) {
      ++figures_.externalFilesCount;
      figures_.externalFilesSize += size;
    } else {
      figures_.dataSize += size;
    }
    return true;
  }

  /// Adds every entry below the directory, depth first.
  void AddBelow(const FileId& directory) {
    std::vector<FileId> pending{directory};
    while (!pending.empty()) {
      const FileId current = pending.back();
      pending.pop_back();
      ForEach(helper_.MakeChildrenRange(current), [&](const ConstTuple&, const ConstTuple& value) {
        try {
          const DirEntryRecords::EntryIds ids = DirEntryRecords::ParseEntryIds(helper_, value);
          const Entry entry{FileId(ids.link), ids.file,
                            static_cast<FsEntry::Type>(DirEntryRecords::ParseEntryType(helper_, value)), current};
          if (Add(entry) && entry.type == FsEntry::Type::Dir) {
            pending.push_back(entry.link);
          }
        } catch (const std::exception&) {
          // A record that does not parse names nothing.
        }
      });
    }
  }

  MetaStore& store_;
  const NodeKvHelper& helper_;
  KelsumFigures figures_;
  std::set<FileId> counted_;
  std::map<FileId, bool> reachedDirs_;
};

KelsumCounters::KelsumCounters(MetaStore& store)
    : store_(store), helper_(NodeKvHelper::Create(KelsumVersion::Latest)) {
  for (const Kept& kept : kKept) {
    const Tuple key = StatsKvHelper::MakeCounterKey(kept.counter);
    for (auto found = store_.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
         found->IsValid(); found->MoveNext()) {
      try {
        figures_.*kept.figure = StatsKvHelper(KeyStackV3).ParseStatValue(found->GetValue());
      } catch (const std::exception&) {
        // Recount writes it again.
      }
    }
  }
}

KelsumCounters::~KelsumCounters() = default;

void KelsumCounters::AddLinks(Reader& reader, const FileId& node, Change& change) {
  for (const FileId& link : reader.LinksOf(node)) {
    change.entries.insert(link);
  }
}

void KelsumCounters::Recount() {
  Change whole;
  whole.trees.insert(FileId::Root());
  const KelsumFigures counted = Reader(store_, *helper_).Count(whole);
  if (counted != figures_) {
    Write(counted);
  }
}

KelsumCounters::Change KelsumCounters::Measure(StageKeyRangeData& slice) {
  Change change;
  StageIterator* entries = slice.GetIterator();
  if (entries == nullptr) {
    return change;
  }
  Reader reader(store_, *helper_);
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    // Each entry of the slice files one application key under its time.
    const ConstBoxedKey indexed = GetIndexedKey(entries->GetKey());
    if (indexed.IsBad()) {
      continue;
    }
    if (const std::optional<BoxedRange> range = RangeDeletion::RangeOf(indexed)) {
      // A deleted range of a node's records: the node's children among
      // them, and what its own records count.
      if (const std::optional<FileId> node = NodeOf(range->GetBegin().Unbox())) {
        change.trees.insert(*node);
        AddLinks(reader, *node, change);
      }
      continue;
    }
    if (indexed.GetIndexId() != BoxedIndex::App) {
      continue;
    }
    const ConstTuple key = indexed.Unbox();
    const std::optional<FileId> node = NodeOf(key);
    if (!node) {
      continue;
    }
    switch (KindOf(key)) {
      case NodeKvHelper::kDirEntryKind: {
        // The entry it names now and the one it will name: moved, made or
        // removed, each with its tree.
        if (const std::optional<FileId> stored = reader.LinkAt(key)) {
          change.trees.insert(*stored);
        }
        const ConstBoxedValue value = ConstBoxedValue::Parse(entries->GetValue().Unbox());
        if (!value.IsBad()) {
          if (const std::optional<FileId> coming = reader.LinkOfValue(value.Unbox())) {
            change.trees.insert(*coming);
          }
        }
        break;
      }
      case NodeKvHelper::kLinkRecordKind:
        if (key.Size() > 3 && KvElementAt(key, 3).GetType() == TupleElementType::Version) {
          change.entries.insert(FileId(KvElementAt(key, 3).GetVersion()));
        }
        AddLinks(reader, *node, change);
        break;
      case NodeKvHelper::kMetadataKind:
        // A client's own copy of a node's metadata, (2, id, 20, client),
        // counts nothing.
        if (NodeKvHelper::IsKind20Key(key)) {
          AddLinks(reader, *node, change);
        }
        break;
      case NodeKvHelper::kBasePointerKind:
        AddLinks(reader, *node, change);
        break;
      default:
        break;
    }
  }
  entries->MoveFirst();
  change.before = Reader(store_, *helper_).Count(change);
  return change;
}

void KelsumCounters::Settle(const Change& change) {
  if (change.trees.empty() && change.entries.empty()) {
    return;
  }
  const KelsumFigures after = Reader(store_, *helper_).Count(change);
  if (after == change.before) {
    return;
  }
  const KelsumFigures grown = figures_ + after;
  if (Underflows(grown, change.before)) {
    ORVIK_LOG_WARNING(logger_, "The kelsum's counters do not match its tree; counting it whole");
    Recount();
    return;
  }
  Write(grown - change.before);
}

void KelsumCounters::Write(const KelsumFigures& figures) {
  const StatsKvHelper stats(KeyStackV3);
  const std::shared_ptr<TupleWriteBatch> batch = store_.CreateWriteBatch();
  for (const Kept& kept : kKept) {
    if (figures.*kept.figure != figures_.*kept.figure) {
      batch->Put(StatsKvHelper::MakeCounterKey(kept.counter), stats.CreateCounterValue(figures.*kept.figure));
    }
  }
  store_.Commit(batch);
  figures_ = figures;
}

}  // namespace TestHub

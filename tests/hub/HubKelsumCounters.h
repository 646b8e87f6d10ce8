// The kelsum-wide counters that a hub keeps for its clients in the kelsum's
// metadata store: the records (4, 2, n) that every client reads at start and
// follows through their changes, which no client writes. The hub keeps them
// current as clients push changes of the tree.
//
// What counts: every entry (file, directory, symbolic link) that a directory
// entry names and that the root reaches through the directories' entries;
// the root itself does not count. A file's size is its node's metadata
// record's; an external file (its metadata names an external kind) adds its
// size to the external files' size and counts among the external files, any
// other file adds its size to the data size. An entry that no longer hangs
// from the root (its own entry deleted, or one of its directories') counts
// no more, whatever records of it the store still holds: a directory deleted
// with its children's range leaves its deeper entries behind unreached. The
// used-storage counter (3) is not kept: the hub does not measure what the
// kelsum's objects take in the bucket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "Common/FileId/FileId.h"
#include "Common/Logging/Logger.h"

class MetaStore;
class NodeKvHelper;
class StageKeyRangeData;

namespace TestHub {

/// The four figures the hub keeps.
struct KelsumFigures {
  uint64_t dataSize = 0;
  uint64_t entries = 0;
  uint64_t externalFilesCount = 0;
  uint64_t externalFilesSize = 0;

  friend bool operator==(const KelsumFigures&, const KelsumFigures&) = default;
};

/// Owned by the metadata-store service and called in its turns only, around
/// each change it applies: Measure before, Settle after. A change moves the
/// figures by what the entries it may touch count after it less what they
/// counted before: the entries its records name, each with the tree below it
/// where the change may have moved or removed the entry (its directory
/// entry, a deleted range), each alone where only the entry's own figures
/// may have changed (its metadata, base pointer or link records). Records
/// that do not parse count nothing.
class KelsumCounters {
 public:
  /// What one change may touch, and what that counted before it applied.
  struct Change {
    std::set<FileId> trees;
    std::set<FileId> entries;
    KelsumFigures before;
  };

  /// The store is the service's, opened, and outlives this object.
  explicit KelsumCounters(MetaStore& store);
  ~KelsumCounters();
  KelsumCounters(const KelsumCounters&) = delete;
  KelsumCounters& operator=(const KelsumCounters&) = delete;

  /// Counts the whole tree and writes the counters that differ from it: at
  /// start, where the store may hold a tree from before they were kept.
  void Recount();
  /// The change a client's slice of its sync-time index carries, measured
  /// against the store before the slice applies; the slice's iterator is
  /// left on its first entry.
  Change Measure(StageKeyRangeData& slice);
  /// After the change applied (also partly, as a conflict leaves it): moves
  /// the figures and writes the counters that changed. Not flushed.
  void Settle(const Change& change);
  /// The figures as the counters hold them.
  const KelsumFigures& Figures() const { return figures_; }

 private:
  class Reader;

  /// Every entry of the node's links, to the change's entries.
  static void AddLinks(Reader& reader, const FileId& node, Change& change);
  void Write(const KelsumFigures& figures);

  MetaStore& store_;
  std::shared_ptr<const NodeKvHelper> helper_;
  KelsumFigures figures_;
  Logger logger_{"HubKelsumCounters"};
};

}  // namespace TestHub

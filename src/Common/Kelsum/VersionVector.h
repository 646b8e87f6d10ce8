// The latest change counter seen from each node of a kelsum. The
// synchronisation code of the key stores and of the metadata store passes,
// merges and compares such vectors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MemRange.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

/// Versions sorted by node id (unsigned), at most one per node. A node
/// without an entry counts as counter 0 in lookups. An entry may hold counter
/// 0: the coverage tests treat it as present, equality as absent.
/// A plain value with deep copies; not synchronised.
class VersionVector {
 public:
  constexpr VersionVector() = default;

  /// The number of entries.
  size_t Size() const { return entries_.size(); }
  bool IsEmpty() const { return entries_.empty(); }
  const std::vector<Version>& Entries() const { return entries_; }

  /// The byte form of the vector, replacing the buffer's content:
  ///   count n: 8 bytes, unsigned little-endian
  ///   n Versions in node order, each in Version::Serialize form
  /// An empty vector is the 8-byte count 0.
  void Serialize(BasicMutableBuffer* buffer) const;
  /// Reads the byte form; bytes behind the n-th Version are ignored. The
  /// bytes come from outside (disk, the hub): fewer than 8 bytes throw
  /// std::bad_cast (wrapped); a count that the bytes cannot hold throws
  /// SerializationException "Unable to deserialize Version" before anything
  /// is allocated; node ids that are not strictly ascending throw
  /// SerializationException "Invalid version vector: node ids out of order".
  static VersionVector Deserialize(MemRange bytes);

  /// Inserts the Version at its place in node order and returns its
  /// position. Throws VersionIdError "The ID already exists in the version
  /// vector." (vector unchanged) when the node already has an entry.
  size_t Add(const Version& version) {
    const size_t position = LowerBound(version.GetNodeId());
    if (IsAt(position, version.GetNodeId())) {
      ORVIK_THROW(VersionIdError("The ID already exists in the version vector."));
    }
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), version);
    return position;
  }

  /// Sets the node's counter, also to a lower value. Throws VersionIdError
  /// "The ID do not exist in the version vector." when the node has no entry.
  void Update(NodeId node, uint64_t counter) {
    const size_t position = LowerBound(node);
    if (!IsAt(position, node)) {
      ORVIK_THROW(VersionIdError("The ID do not exist in the version vector."));
    }
    entries_[position].SetCounter(counter);
  }

  /// Raises the node's counter to the Version's when that is higher (never
  /// lowers it), or inserts the Version when the node has no entry.
  void Merge(const Version& version) {
    const size_t position = LowerBound(version.GetNodeId());
    if (IsAt(position, version.GetNodeId())) {
      Version& entry = entries_[position];
      entry.SetCounter(std::max(entry.GetCounter(), version.GetCounter()));
    } else {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), version);
    }
  }

  /// Merges every entry of other: afterwards this vector holds every node of
  /// both, with the larger counter for nodes in both.
  void Merge(const VersionVector& other) {
    std::vector<Version> setAside;
    size_t i = 0;
    size_t j = 0;
    // One pass over both sorted vectors; entries of other that fall inside
    // this vector's node range are inserted afterwards, so the pass never
    // shifts the entries it is walking.
    while (i < entries_.size() && j < other.entries_.size()) {
      Version& mine = entries_[i];
      const Version& theirs = other.entries_[j];
      if (mine.GetNodeId() == theirs.GetNodeId()) {
        mine.SetCounter(std::max(mine.GetCounter(), theirs.GetCounter()));
        ++i;
        ++j;
      } else if (mine.GetNodeId() < theirs.GetNodeId()) {
        ++i;
      } else {
        setAside.push_back(theirs);
        ++j;
      }
    }
    for (const Version& version : setAside) {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(LowerBound(version.GetNodeId())), version);
    }
    entries_.insert(entries_.end(), other.entries_.begin() + static_cast<std::ptrdiff_t>(j), other.entries_.end());
  }

  /// True when the node has an entry. Always stores in *position the position
  /// of the first entry whose node id is not below node (the size when there
  /// is none): the node's entry, or where it would be inserted.
  bool TryGet(NodeId node, size_t* position) const {
    *position = LowerBound(node);
    return IsAt(*position, node);
  }

  bool HasNode(NodeId node) const { return IsAt(LowerBound(node), node); }

  /// The node's counter, or 0 when it has no entry.
  uint64_t GetCounterOf(NodeId node) const {
    const size_t position = LowerBound(node);
    return IsAt(position, node) ? entries_[position].GetCounter() : 0;
  }
  uint64_t Get(NodeId node) const { return GetCounterOf(node); }

  /// The sum of all counters, wrapping on overflow.
  uint64_t SumCounters() const {
    uint64_t sum = 0;
    for (const Version& entry : entries_) {
      sum += entry.GetCounter();
    }
    return sum;
  }

  /// True when every entry of this vector has an entry of the same node in
  /// other with a counter at least as high. An empty vector is covered by
  /// every vector.
  bool IsCoveredBy(const VersionVector& other) const {
    size_t j = 0;
    for (const Version& mine : entries_) {
      while (j < other.entries_.size() && other.entries_[j].GetNodeId() < mine.GetNodeId()) {
        ++j;
      }
      if (j == other.entries_.size() || other.entries_[j].GetNodeId() != mine.GetNodeId() ||
          other.entries_[j].GetCounter() < mine.GetCounter()) {
        return false;
      }
    }
    return true;
  }

  /// Covered by other, and other is ahead somewhere: a node present in both
  /// has a higher counter in other, or other has more entries. Nothing is
  /// strictly covered by an empty vector; an empty vector is strictly covered
  /// by any other.
  bool IsStrictlyCoveredBy(const VersionVector& other) const {
    if (other.entries_.empty()) {
      return false;
    }
    if (entries_.empty()) {
      return true;
    }
    if (!IsCoveredBy(other)) {
      return false;
    }
    if (other.entries_.size() > entries_.size()) {
      return true;
    }
    // Covered with equal sizes: both hold the same nodes.
    for (const Version& mine : entries_) {
      if (other.GetCounterOf(mine.GetNodeId()) > mine.GetCounter()) {
        return true;
      }
    }
    return false;
  }

  /// Equal when the entries with a non-zero counter match one for one.
  bool operator==(const VersionVector& other) const {
    auto a = entries_.begin();
    auto b = other.entries_.begin();
    while (true) {
      a = std::find_if(a, entries_.end(), HasNonZeroCounter);
      b = std::find_if(b, other.entries_.end(), HasNonZeroCounter);
      if (a == entries_.end() || b == other.entries_.end()) {
        return a == entries_.end() && b == other.entries_.end();
      }
      if (*a != *b) {
        return false;
      }
      ++a;
      ++b;
    }
  }

  /// "{", the Version texts separated by ", ", "}".
  friend std::ostream& operator<<(std::ostream& stream, const VersionVector& vector) {
    stream << '{';
    const char* separator = "";
    for (const Version& entry : vector.entries_) {
      stream << separator << entry;
      separator = ", ";
    }
    return stream << '}';
  }

 private:
  static bool HasNonZeroCounter(const Version& entry) { return entry.GetCounter() != 0; }

  // The position of the first entry whose node id is not below node.
  size_t LowerBound(NodeId node) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), node,
                               [](const Version& entry, NodeId wanted) { return entry.GetNodeId() < wanted; });
    return static_cast<size_t>(it - entries_.begin());
  }

  bool IsAt(size_t position, NodeId node) const {
    return position < entries_.size() && entries_[position].GetNodeId() == node;
  }

  std::vector<Version> entries_;
};

/// The process-wide empty vector, for callers that have seen no versions yet
/// (for instance the lower bound of an update iteration). Constant-initialised,
/// so it is usable from any other static initialiser.
inline constinit const VersionVector EmptyVersionVector{};

/*
 * Grants and releases locks on key ranges, holding them in memory and, where a bag has a store, as
 * records in it too. Each level from ConcurrentRead to Exclusive has its own bag; a request
 * searches just the bags of the levels it conflicts with and, if no interval there overlaps, is
 * added to the bag of its own level. A bag reaches the same entries by order added, by owner and
 * through a balanced tree over start keys, and Insert and Erase keep the three in step. Nothing in
 * these methods synchronises threads, so callers must serialise changes with other calls.
 */
#include "KeyRangeLocking/LockingManager.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>

#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"

// Times the enclosing scope under a fixed profiler name rather than the
// function's signature.
#define KRL_PROFILE_AS(name)                                 \
  static std::atomic<Profiler*> krl_profiler_site_{nullptr}; \
  ::ProfileScope krl_profile_scope_(krl_profiler_site_, "void " name "()")

namespace KeyRangeLocking {

namespace {

// Nil is left out, so a level's index here is its number less one. The rows and columns of
// conflicts_ use the same shift.
constexpr std::array<LockType, 5> kAscending = {LockType::ConcurrentRead, LockType::ConcurrentWrite,
                                                LockType::ProtectedRead, LockType::ProtectedWrite,
                                                LockType::Exclusive};

// Must run before a level is used as an index into conflicts_. Nil passes, so callers deal with
// Nil first: less one, it would give an index far outside the table.
void CheckRequestable(LockType type) {
  if (type > LockType::Exclusive) {
    ORVIK_THROW(std::out_of_range("Invalid lock type"), static_cast<unsigned>(type));
  }
}

}  // namespace

// ---- LockedIntervalsBag ------------------------------------------------------

namespace {

// Passes the same flag as the comparison behind LockedInterval::Intersects. If the two differed,
// the tree would find other overlaps than Intersects reports.
int CompareKeys(MemRange a, MemRange b) { return ConstTuple::Compare(a, b, true); }

// The tree's balance comes from these: a fixed scramble of the order added,
// so that runs of keys added in key order still give a shallow tree.
uint64_t Scramble(uint64_t value) {
  // Unsigned arithmetic wraps here by design. Every step can be undone (an addition, shifts folded
  // in by xor, products with odd numbers), so different sequences get different priorities and two
  // nodes never tie.
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

}  // namespace

template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::LockedIntervalsBag() = default;

// The initial intervals go through Insert, not AddInterval, so they are not written to the store.
// The store is only borrowed here and has to outlive its use by the bag.
template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::LockedIntervalsBag(TupleKeyStore* store, MakeRecord makeRecord,
                                                        std::vector<LockedIntervalT> initial)
    : store_(store), makeRecord_(std::move(makeRecord)) {
  for (const LockedIntervalT& interval : initial) {
    Insert(interval);
  }
}

// The pointer in store_ is taken from ownedStore_ because the parameter has been moved from by
// then. This needs ownedStore_ to be declared before store_ in the class, since members are
// initialised in that order.
template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::LockedIntervalsBag(std::unique_ptr<TupleKeyStore> ownedStore,
                                                        MakeRecord makeRecord, std::vector<LockedIntervalT> initial)
    : ownedStore_(std::move(ownedStore)), store_(ownedStore_.get()), makeRecord_(std::move(makeRecord)) {
  for (const LockedIntervalT& interval : initial) {
    Insert(interval);
  }
}

template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::~LockedIntervalsBag() = default;

// The map's nodes stay where they are when the map moves, so the tree's
// links stay valid; the source is left empty.
template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>::LockedIntervalsBag(LockedIntervalsBag&& other) noexcept
    : ownedStore_(std::move(other.ownedStore_)),
      store_(std::exchange(other.store_, nullptr)),
      makeRecord_(std::move(other.makeRecord_)),
      entries_(std::move(other.entries_)),
      owners_(std::move(other.owners_)),
      root_(std::exchange(other.root_, nullptr)),
      nextSequence_(other.nextSequence_) {
  // A moved-from standard container is valid but its content is unspecified, so it is emptied
  // explicitly to match the null root.
  other.entries_.clear();
  other.owners_.clear();
}

template <typename LockedIntervalT>
LockedIntervalsBag<LockedIntervalT>& LockedIntervalsBag<LockedIntervalT>::operator=(
    LockedIntervalsBag&& other) noexcept {
  if (this != &other) {
    // The root goes first, as it points into the entries destroyed next. The locks held so far are
    // dropped from memory only: no record of theirs is deleted from the old store.
    root_ = nullptr;
    entries_.clear();
    owners_.clear();
    makeRecord_ = std::move(other.makeRecord_);
    ownedStore_ = std::move(other.ownedStore_);
    store_ = std::exchange(other.store_, nullptr);
    entries_ = std::move(other.entries_);
    owners_ = std::move(other.owners_);
    root_ = std::exchange(other.root_, nullptr);
    nextSequence_ = other.nextSequence_;
    other.entries_.clear();
    other.owners_.clear();
  }
  return *this;
}

// Puts a copy of the interval into the map, the owner index and the tree, and writes nothing to
// the store. AddInterval adds the record on top of this.
template <typename LockedIntervalT>
typename LockedIntervalsBag<LockedIntervalT>::Node& LockedIntervalsBag<LockedIntervalT>::Insert(
    const LockedIntervalT& interval) {
  // Sequences only grow, so the new key belongs at the end of the map and the hint below is exact.
  // Walking the map therefore gives the order added, and a smaller sequence means an older entry.
  const uint64_t sequence = nextSequence_++;
  Node& node = entries_.try_emplace(entries_.end(), sequence)->second;
  node.interval = interval;
  node.sequence = sequence;
  node.priority = Scramble(sequence);
  // These ranges are kept in coverEnd and subtreeEnd, so they must refer to the node's own copy of
  // the keys and not to the caller's interval, which may be gone sooner. The keys of a linked node
  // must not change.
  const MemRange start = node.interval.startKey.GetRange();
  const MemRange end = node.interval.endKey.GetRange();
  // A backward range such as [5, 1] can meet others only at its start key, so its cover end is 5
  // rather than 1. The flag is kept because two backward ranges never meet, which the ends alone
  // would not show.
  node.backward = CompareKeys(start, end) > 0;
  node.coverEnd = node.backward ? start : end;
  node.subtreeEnd = node.coverEnd;
  owners_.emplace(node.interval.owner, sequence);
  Link(&node);
  return node;
}

// The sequence must be in the bag, as the lookup is not checked. The map entry goes last:
// unlinking compares its start key, and the index entry is found by its owner.
template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::Erase(uint64_t sequence) {
  const auto found = entries_.find(sequence);
  Unlink(&found->second);
  owners_.erase({found->second.interval.owner, sequence});
  entries_.erase(found);
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::EraseAll(const std::vector<uint64_t>& sequences) {
  for (uint64_t sequence : sequences) {
    Erase(sequence);
  }
}

namespace bag_tree {

// A treap ordered by (start key, sequence): a heap by priority, each node
// with the largest cover end of its subtree.
template <typename Node>
void Update(Node* node) {
  // Starts afresh from the node's own end rather than only raising the old value, so the result
  // can also shrink after a child has left. The children must be up to date already, hence the
  // callers work from the bottom up.
  node->subtreeEnd = node->coverEnd;
  for (const Node* child : {node->left, node->right}) {
    if (child != nullptr && CompareKeys(child->subtreeEnd, node->subtreeEnd) > 0) {
      node->subtreeEnd = child->subtreeEnd;
    }
  }
}

// Equal start keys fall back to the sequence, so two different nodes never compare as equal and
// Remove can steer to one exact node.
template <typename Node>
bool Before(const Node* a, const Node* b) {
  const int starts = CompareKeys(a->interval.startKey.GetRange(), b->interval.startKey.GetRange());
  return starts < 0 || (starts == 0 && a->sequence < b->sequence);
}

// Splits the tree into the nodes before `pivot` and the rest.
template <typename Node>
std::pair<Node*, Node*> Split(Node* tree, const Node* pivot) {
  if (tree == nullptr) {
    return {nullptr, nullptr};
  }
  // This node and all of its left subtree come before the pivot, so only the right subtree still
  // has to be divided. With starts 2, 5 and 8 and a pivot at 6, the result is {2, 5} and {8}.
  if (Before(tree, pivot)) {
    auto [low, high] = Split(tree->right, pivot);
    tree->right = low;
    Update(tree);
    return {tree, high};
  }
  // The mirror case: this node and its right subtree belong to the high part, and what the left
  // subtree yields from there on is hung back under it.
  auto [low, high] = Split(tree->left, pivot);
  tree->left = high;
  Update(tree);
  return {low, tree};
}

// Every node of `low` is before every node of `high`.
template <typename Node>
Node* Merge(Node* low, Node* high) {
  if (low == nullptr) {
    return high;
  }
  if (high == nullptr) {
    return low;
  }
  // The node with the higher priority becomes the root, which keeps the heap rule and with it the
  // tree's expected depth logarithmic. Key order holds because `low` can only take `high` on its
  // right.
  if (low->priority > high->priority) {
    low->right = Merge(low->right, high);
    Update(low);
    return low;
  }
  high->left = Merge(low, high->left);
  Update(high);
  return high;
}

// Steers by key order but recognises the node by its address. The node must be in this tree, since
// the descent has no check for running off a leaf.
template <typename Node>
Node* Remove(Node* tree, const Node* node) {
  if (tree == node) {
    // Everything on the left precedes everything on the right, so the merged children can take the
    // node's place directly.
    return Merge(tree->left, tree->right);
  }
  if (Before(node, tree)) {
    tree->left = Remove(tree->left, node);
  } else {
    tree->right = Remove(tree->right, node);
  }
  // Each ancestor on the path is refreshed on the way back up, since the removed node may have
  // supplied its subtreeEnd.
  Update(tree);
  return tree;
}

// Calls found(node) for every node whose interval overlaps [start, coverEnd]
// of a query that is (or is not) given backwards, in start order.
template <typename Node, typename Found>
void Overlapping(const Node* tree, MemRange start, MemRange coverEnd, bool backward, Found& found) {
  // Skips a whole subtree when even its largest end lies before the query. For the query [4, 6], a
  // subtree holding just [1, 2] is skipped, [3, 5] is reported, and [7, 9] ends the walk at the
  // start test below.
  if (tree == nullptr || CompareKeys(tree->subtreeEnd, start) < 0) {
    return;
  }
  Overlapping(tree->left, start, coverEnd, backward, found);
  if (CompareKeys(tree->interval.startKey.GetRange(), coverEnd) > 0) {
    return;  // this node and everything after it start past the query
  }
  // The last condition is needed because cover ends alone would match two backward ranges: [5, 1]
  // and [5, 2] both cover key 5, yet Intersects says they do not meet.
  if (CompareKeys(tree->coverEnd, start) >= 0 && !(backward && tree->backward)) {
    found(*tree);
  }
  Overlapping(tree->right, start, coverEnd, backward, found);
}

template <typename Node, typename Found>
void StartingAt(const Node* tree, MemRange start, Found& found) {
  if (tree == nullptr) {
    return;
  }
  // Rotations by priority can leave equal start keys on both sides of a node, so a match searches
  // left and right. Looking for 5, a node at 8 leads only left and a node at 3 only right. Matches
  // come out by rising sequence.
  const int order = CompareKeys(tree->interval.startKey.GetRange(), start);
  if (order >= 0) {
    StartingAt(tree->left, start, found);
  }
  if (order == 0) {
    found(*tree);
  }
  if (order <= 0) {
    StartingAt(tree->right, start, found);
  }
}

}  // namespace bag_tree

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::Link(Node* node) {
  // The new node is not in the tree yet and ties are broken by sequence, so it fits exactly
  // between the two parts. It must have no children at this point, or Merge would bring them in as
  // well.
  auto [low, high] = bag_tree::Split(root_, node);
  root_ = bag_tree::Merge(bag_tree::Merge(low, node), high);
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::Unlink(Node* node) {
  root_ = bag_tree::Remove(root_, node);
  // Remove hands the children to another parent but leaves this node's own links pointing at them,
  // so they are cleared here.
  node->left = nullptr;
  node->right = nullptr;
}

// The callback runs in the middle of the recursive walk, so it must not add or erase intervals.
// Callers that remove collect the nodes first.
template <typename LockedIntervalT>
template <typename Found>
void LockedIntervalsBag<LockedIntervalT>::CollectOverlapping(const LockedIntervalT& query, Found&& found) const {
  const MemRange start = query.startKey.GetRange();
  const MemRange end = query.endKey.GetRange();
  // The query follows the same rule as a stored node: [5, 1] is searched as [5, 5] with the flag
  // set.
  const bool backward = CompareKeys(start, end) > 0;
  bag_tree::Overlapping(static_cast<const Node*>(root_), start, backward ? start : end, backward, found);
}

template <typename LockedIntervalT>
template <typename Found>
void LockedIntervalsBag<LockedIntervalT>::CollectStartingAt(const ConstTuple& start, Found&& found) const {
  bag_tree::StartingAt(static_cast<const Node*>(root_), start.GetRange(), found);
}

// Goes in the order added, until the visitor returns Stop. The visitor must not remove the
// interval it is shown, because the loop still stands on that entry.
template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::Visit(const Visitor& visitor) const {
  ORVIK_PROFILE_FUNCTION();
  for (const auto& [sequence, node] : entries_) {
    if (visitor(node.interval) == VisitCondition::Stop) {
      return;
    }
  }
}

template <typename LockedIntervalT>
std::vector<LockedIntervalT> LockedIntervalsBag<LockedIntervalT>::Intervals() const {
  std::vector<LockedIntervalT> intervals;
  intervals.reserve(entries_.size());
  for (const auto& [sequence, node] : entries_) {
    intervals.push_back(node.interval);
  }
  return intervals;
}

template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::AddInterval(const LockedIntervalT& interval) {
  ORVIK_PROFILE_FUNCTION();
  Node& node = Insert(interval);
  // Without a store the lock lives in memory alone and is complete at this point.
  if (store_ == nullptr) {
    return;
  }
  try {
    PersistInterval(node.interval);
  } catch (...) {
    // A lock the store does not hold would vanish at the next restart while
    // this process goes on enforcing it; the caller hears of the failure.
    Erase(node.sequence);
    throw;
  }
}

// Writes no record even when a store is set, for a lock whose record is not this call's concern.
// ForgetFirstWithRange is the matching way out.
template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::AdoptInterval(const LockedIntervalT& interval) {
  Insert(interval);
}

template <typename LockedIntervalT>
bool LockedIntervalsBag<LockedIntervalT>::RemoveFirstInterval(const RemovePred& predicate) {
  ORVIK_PROFILE_FUNCTION();
  for (auto& [sequence, node] : entries_) {
    if (predicate(node.interval)) {
      // Record first: when the store refuses, the lock is still held in both.
      if (store_ != nullptr) {
        DeletePersistedInterval(node.interval);
      }
      // The name `sequence` refers into the entry being destroyed, which works because Erase takes
      // its argument by value. Returning at once keeps the loop from advancing an iterator that is
      // no longer valid.
      Erase(sequence);
      return true;
    }
  }
  return false;
}

// Selects first, then deletes all records in one commit, then erases from memory. If the commit
// throws, the bag still holds every selected lock. The collected pointers stay good until
// EraseAll, since map entries do not move.
template <typename LockedIntervalT>
uint64_t LockedIntervalsBag<LockedIntervalT>::RemoveAllIntervals(const RemovePred& predicate) {
  ORVIK_PROFILE_FUNCTION();
  std::vector<uint64_t> doomed;
  std::vector<const LockedIntervalT*> removed;
  for (const auto& [sequence, node] : entries_) {
    if (predicate(node.interval)) {
      doomed.push_back(sequence);
      removed.push_back(&node.interval);
    }
  }
  // Leaving here avoids committing an empty batch.
  if (removed.empty()) {
    return 0;
  }
  if (store_ != nullptr) {
    DeletePersistedIntervals(removed);
  }
  EraseAll(doomed);
  return doomed.size();
}

// The result points into the bag and is good only until that interval is erased. An empty
// `exclude` leaves out nothing.
template <typename LockedIntervalT>
const LockedIntervalT* LockedIntervalsBag<LockedIntervalT>::FirstOverlapping(const LockedIntervalT& query,
                                                                             const RemovePred& exclude) const {
  ORVIK_PROFILE_FUNCTION();
  const Node* first = nullptr;
  CollectOverlapping(query, [&](const Node& node) {
    // The walk runs in start order but the answer is the interval added first, so the smallest
    // sequence is kept. If [3, 4] was added before [1, 9], a query at 3 meets [1, 9] first and
    // then replaces it. Comparing sequences first spares calls to `exclude`.
    if ((first == nullptr || node.sequence < first->sequence) && !(exclude && exclude(node.interval))) {
      first = &node;
    }
  });
  return first == nullptr ? nullptr : &first->interval;
}

// Here the predicate says which intervals to accept, the reverse of `exclude` in FirstOverlapping;
// an empty one accepts all. Only intervals with an equal start key are visited, so the end key is
// all that is left to compare.
template <typename LockedIntervalT>
const typename LockedIntervalsBag<LockedIntervalT>::Node* LockedIntervalsBag<LockedIntervalT>::FindWithRange(
    const ConstTuple& start, const ConstTuple& end, const RemovePred& predicate) const {
  const Node* first = nullptr;
  CollectStartingAt(start, [&](const Node& node) {
    if ((first == nullptr || node.sequence < first->sequence) &&
        CompareKeys(node.interval.endKey.GetRange(), end.GetRange()) == 0 &&
        (!predicate || predicate(node.interval))) {
      first = &node;
    }
  });
  return first;
}

template <typename LockedIntervalT>
const LockedIntervalT* LockedIntervalsBag<LockedIntervalT>::FirstWithRange(const ConstTuple& start,
                                                                           const ConstTuple& end,
                                                                           const RemovePred& predicate) const {
  const Node* found = FindWithRange(start, end, predicate);
  return found == nullptr ? nullptr : &found->interval;
}

template <typename LockedIntervalT>
bool LockedIntervalsBag<LockedIntervalT>::RemoveFirstWithRange(const ConstTuple& start, const ConstTuple& end,
                                                               const RemovePred& predicate) {
  const Node* found = FindWithRange(start, end, predicate);
  if (found == nullptr) {
    return false;
  }
  // The record is deleted before the entry, so a commit that throws leaves the lock held in
  // memory.
  if (store_ != nullptr) {
    DeletePersistedInterval(found->interval);
  }
  Erase(found->sequence);
  return true;
}

// Differs from RemoveFirstWithRange only in leaving the store alone: a record of the lock, if
// there is one, stays.
template <typename LockedIntervalT>
bool LockedIntervalsBag<LockedIntervalT>::ForgetFirstWithRange(const ConstTuple& start, const ConstTuple& end,
                                                               const RemovePred& predicate) {
  const Node* found = FindWithRange(start, end, predicate);
  if (found == nullptr) {
    return false;
  }
  Erase(found->sequence);
  return true;
}

// An overlap is enough to remove the whole interval: the query [4, 6] takes away [1, 5] entirely
// and leaves nothing behind for [1, 3].
template <typename LockedIntervalT>
uint64_t LockedIntervalsBag<LockedIntervalT>::RemoveOverlapping(const LockOwner& owner,
                                                                const LockedIntervalT& query) {
  std::vector<const Node*> found;
  CollectOverlapping(query, [&](const Node& node) {
    if (node.interval.owner == owner) {
      found.push_back(&node);
    }
  });
  if (found.empty()) {
    return 0;
  }
  // In the order added, as a walk over every interval would delete them.
  std::sort(found.begin(), found.end(), [](const Node* a, const Node* b) { return a->sequence < b->sequence; });
  std::vector<uint64_t> doomed;
  std::vector<const LockedIntervalT*> removed;
  for (const Node* node : found) {
    doomed.push_back(node->sequence);
    removed.push_back(&node->interval);
  }
  if (store_ != nullptr) {
    DeletePersistedIntervals(removed);
  }
  EraseAll(doomed);
  return doomed.size();
}

template <typename LockedIntervalT>
bool LockedIntervalsBag<LockedIntervalT>::HoldsAny(const LockOwner& owner) const {
  // Zero is the smallest sequence, so the search lands on the owner's first entry if it has one,
  // and otherwise on a later owner or the end. Hence both checks below.
  const auto found = owners_.lower_bound({owner, 0});
  return found != owners_.end() && found->first == owner;
}

template <typename LockedIntervalT>
bool LockedIntervalsBag<LockedIntervalT>::HoldsAny(NodeId node) const {
  // Lock id 0 with sequence 0 sorts before any other entry of this node, so one lookup settles the
  // question for all its owners.
  const auto found = owners_.lower_bound({LockOwner{node, 0}, 0});
  return found != owners_.end() && found->first.nodeId == node;
}

template <typename LockedIntervalT>
uint64_t LockedIntervalsBag<LockedIntervalT>::RemoveIndexed(typename OwnerIndex::const_iterator begin,
                                                            typename OwnerIndex::const_iterator end) {
  // The sequences are copied out because Erase removes entries from the very index that the
  // iterators walk.
  std::vector<uint64_t> doomed;
  for (auto it = begin; it != end; ++it) {
    doomed.push_back(it->second);
  }
  if (doomed.empty()) {
    return 0;
  }
  // The index runs by owner and then by sequence, so a node's range may give 7 for one owner
  // before 3 for the next. Sorting restores the order added for the deletes.
  std::sort(doomed.begin(), doomed.end());
  if (store_ != nullptr) {
    std::vector<const LockedIntervalT*> removed;
    for (uint64_t sequence : doomed) {
      removed.push_back(&entries_.at(sequence).interval);
    }
    DeletePersistedIntervals(removed);
  }
  EraseAll(doomed);
  return doomed.size();
}

// The owner's entries lie next to each other in the index, so the walk touches no other owner's
// locks beyond the one that ends it.
template <typename LockedIntervalT>
uint64_t LockedIntervalsBag<LockedIntervalT>::RemoveOwner(const LockOwner& owner) {
  const auto begin = owners_.lower_bound({owner, 0});
  auto end = begin;
  while (end != owners_.end() && end->first == owner) {
    ++end;
  }
  return RemoveIndexed(begin, end);
}

// Works like RemoveOwner but compares the node alone, so the range spans all lock ids of that
// node.
template <typename LockedIntervalT>
uint64_t LockedIntervalsBag<LockedIntervalT>::RemoveNode(NodeId node) {
  const auto begin = owners_.lower_bound({LockOwner{node, 0}, 0});
  auto end = begin;
  while (end != owners_.end() && end->first.nodeId == node) {
    ++end;
  }
  return RemoveIndexed(begin, end);
}

// Affects later calls only: intervals already held are not written to the new store, and
// makeRecord_ stays as it is. Null turns persistence off. An owned store is kept alive but no
// longer used unless it is set again.
template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::SetStore(TupleKeyStore* store) {
  store_ = store;
}

// Needs a store, as do the two deleting methods below; their callers test store_ first.
template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::PersistInterval(const LockedIntervalT& interval) {
  ORVIK_PROFILE_FUNCTION();
  const std::pair<Tuple, Tuple> record = makeRecord_(interval);
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Put(record.first, record.second);
  store_->Commit(std::move(batch));
}

// The key is built anew from the interval rather than remembered, so makeRecord_ has to give the
// same key here as it did when the lock was persisted. The value half is not used.
template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::DeletePersistedInterval(const LockedIntervalT& interval) {
  ORVIK_PROFILE_FUNCTION();
  const std::pair<Tuple, Tuple> record = makeRecord_(interval);
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Delete(record.first);
  store_->Commit(std::move(batch));
}

// All deletes share one batch and one commit, however many intervals there are.
template <typename LockedIntervalT>
void LockedIntervalsBag<LockedIntervalT>::DeletePersistedIntervals(
    const std::vector<const LockedIntervalT*>& intervals) {
  ORVIK_PROFILE_FUNCTION();
  std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  for (const LockedIntervalT* interval : intervals) {
    batch->Delete(makeRecord_(*interval).first);
  }
  store_->Commit(std::move(batch));
}

// ---- LockingManager ------------------------------------------------------------

template <typename LockedIntervalT>
LockingManager<LockedIntervalT>::LockingManager() : Logger("LockingManager") {
  // Works out once which bags each level has to search, with null for a compatible level. The
  // ProtectedRead row has null for ConcurrentRead and ProtectedRead and points to the other three
  // bags. These pointers lead to members of this very object, so they would be wrong in a copy of
  // it.
  for (LockType requested : kAscending) {
    for (size_t column = 0; column < kAscending.size(); ++column) {
      const LockType held = kAscending[column];
      conflicts_[static_cast<size_t>(requested) - 1][column] =
          AreCompatible(requested, held) ? nullptr : &BagOf(held);
    }
  }
}

template <typename LockedIntervalT>
LockingManager<LockedIntervalT>::~LockingManager() = default;

template <typename LockedIntervalT>
typename LockingManager<LockedIntervalT>::Bag& LockingManager<LockedIntervalT>::BagOf(LockType type) {
  // Reuses the const switch so that the mapping exists once. Casting const away is allowed because
  // this overload is only called on a non-const manager.
  return const_cast<Bag&>(static_cast<const LockingManager*>(this)->BagOf(type));
}

template <typename LockedIntervalT>
const typename LockingManager<LockedIntervalT>::Bag& LockingManager<LockedIntervalT>::BagOf(LockType type) const {
  switch (type) {
    case LockType::ConcurrentRead:
      return concurrentRead_;
    case LockType::ConcurrentWrite:
      return concurrentWrite_;
    case LockType::ProtectedRead:
      return protectedRead_;
    case LockType::ProtectedWrite:
      return protectedWrite_;
    case LockType::Exclusive:
      return exclusive_;
    // Nil locks are granted without being kept, so there is no bag to return; Nil and numbers
    // beyond Exclusive both end in the exception.
    case LockType::Nil:
      break;
  }
  ORVIK_THROW(std::out_of_range("No intervals are kept for this lock type"), static_cast<unsigned>(type));
}

// Assigns into the existing bag, so its address and the pointers in conflicts_ stay valid.
// Pointers to the intervals it held before do not.
template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::ReplaceBag(LockType type, Bag&& bag) {
  BagOf(type) = std::move(bag);
}

template <typename LockedIntervalT>
std::array<typename LockingManager<LockedIntervalT>::Bag*, 5> LockingManager<LockedIntervalT>::StrongestFirst() {
  return {&exclusive_, &protectedWrite_, &protectedRead_, &concurrentWrite_, &concurrentRead_};
}

// The requester's own locks count as conflicts like anyone else's, unless `exclude` picks them
// out. If the store refuses the record, the exception passes through and the lock is not held.
template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::Lock(const LockedIntervalT& interval, LockType type,
                                           const RemovePred& exclude) {
  KRL_PROFILE_AS("LockingManager::Lock");
  if (type == LockType::Nil) {
    return true;
  }
  CheckRequestable(type);
  if (!CanAcquireLock(type, interval, exclude).first) {
    return false;
  }
  BagOf(type).AddInterval(interval);
  return true;
}

// Only decides and changes nothing; LockReadingUnderOwnWrite does the adding.
template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::MayLockReadingUnderOwnWrite(const LockedIntervalT& interval,
                                                                  LockType type) const {
  if (type == LockType::Nil) {
    return true;
  }
  CheckRequestable(type);
  if (CanAcquireLock(type, interval).first) {
    return true;
  }
  // An owner that may write may read what it writes: under its own
  // ProtectedWrite, its own locks are no conflict. Another owner's still
  // are, where the read reaches past the write onto what they hold.
  const RemovePred own = [&](const LockedIntervalT& held) { return held.owner == interval.owner; };
  // The inverted filter leaves only the owner's own ProtectedWrite locks to be found, and touching
  // one is enough. Say A holds ProtectedWrite on [1, 5] and asks for ProtectedRead on [3, 8]: this
  // is granted, but refused if B holds ProtectedWrite on [6, 9], because the last check ignores
  // A's locks only.
  return type == LockType::ProtectedRead &&
         protectedWrite_.FirstOverlapping(interval, [&](const LockedIntervalT& held) { return !own(held); }) !=
             nullptr &&
         CanAcquireLock(type, interval, own).first;
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::LockReadingUnderOwnWrite(const LockedIntervalT& interval, LockType type) {
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "Lock called for " << interval.owner << " startKey " << interval.Start() << " endKey " << interval.End()
         << " lock type " << type;
    return text.str();
  });
  const bool granted = MayLockReadingUnderOwnWrite(interval, type);
  // Nil is granted as well, but BagOf would throw for it.
  if (granted && type != LockType::Nil) {
    BagOf(type).AddInterval(interval);
  }
  ORVIK_LOG_DEBUG(*this, "Lock result " << (granted ? 1 : 0));
  return granted;
}

// The second value is one conflicting lock for the caller to look at, null when the request can be
// granted. It points into a bag and is good until that lock is removed.
template <typename LockedIntervalT>
std::pair<bool, const LockedIntervalT*> LockingManager<LockedIntervalT>::CanAcquireLock(
    LockType type, const LockedIntervalT& interval, const RemovePred& exclude) const {
  KRL_PROFILE_AS("LockingManager::CanAcquireLock");
  if (type == LockType::Nil) {
    return {true, nullptr};
  }
  CheckRequestable(type);
  const LockedIntervalT* oldest = nullptr;
  // A ConcurrentRead request searches the Exclusive bag alone, while an Exclusive request searches
  // all five.
  for (const Bag* bag : conflicts_[static_cast<size_t>(type) - 1]) {
    if (bag == nullptr) {
      continue;
    }
    // Each bag offers the conflict added first to it, and among these the smallest lockTime wins:
    // 30 from one bag and 20 from a later one gives the second.
    const LockedIntervalT* found = bag->FirstOverlapping(interval, exclude);
    // Strictly older only: on equal times the earlier column stays.
    if (found != nullptr && (oldest == nullptr || found->lockTime < oldest->lockTime)) {
      oldest = found;
    }
  }
  return {oldest == nullptr, oldest};
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::Unlock(const LockOwner& owner) {
  KRL_PROFILE_AS("LockingManager::UnlockOwner");
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "Unlock called for lockowner " << owner;
    return text.str();
  });
  // Each bag commits its own deletes, so an exception from one leaves the stronger levels already
  // released and the weaker ones still held.
  for (Bag* bag : StrongestFirst()) {
    bag->RemoveOwner(owner);
  }
}

template <typename LockedIntervalT>
uint64_t LockingManager<LockedIntervalT>::Unlock(NodeId node) {
  KRL_PROFILE_AS("LockingManager::UnlockNode");
  const ScopedAction after = TraceCall([&] { return "Unlock called for nodeId " + std::to_string(node); });
  uint64_t removed = 0;
  for (Bag* bag : StrongestFirst()) {
    removed += bag->RemoveNode(node);
  }
  return removed;
}

// Releases at most one lock per call, of the strongest level held on exactly this range. An owner
// with Exclusive and ConcurrentRead on the same range loses Exclusive first and needs a second
// call for the other.
template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::UnlockExactRange(const LockOwner& owner, const ConstTuple& startKey,
                                                       const ConstTuple& endKey) {
  KRL_PROFILE_AS("LockingManager::UnlockExactRange");
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "Unlock called for " << owner << " startKey " << startKey << " endKey " << endKey;
    return text.str();
  });
  for (Bag* bag : StrongestFirst()) {
    if (bag->RemoveFirstWithRange(startKey, endKey,
                                  [&](const LockedIntervalT& held) { return held.owner == owner; })) {
      return true;
    }
  }
  return false;
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::UnlockAllWithinRange(const LockOwner& owner, const TupleRange& range) {
  KRL_PROFILE_AS("LockingManager::UnlockAllWithinRange");
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "UnlockAllWithinRange called for " << owner << " range " << range;
    return text.str();
  });
  // The range becomes an interval so that the bags can search with it, which makes both ends
  // inclusive. A lock that only touches range.end is released too, and so is one that reaches
  // beyond the range.
  const LockedIntervalT wanted(owner, ConstTuple(range.start), ConstTuple(range.end));
  for (Bag* bag : StrongestFirst()) {
    bag->RemoveOverlapping(owner, wanted);
  }
}

// Asks each bag's owner index, so no interval is walked, unlike in HasActiveLocksImpl.
template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::HasActiveLocks(const LockOwner& owner) const {
  for (LockType type : kAscending) {
    if (BagOf(type).HoldsAny(owner)) {
      return true;
    }
  }
  return false;
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::HasActiveLocks(NodeId node) const {
  for (LockType type : kAscending) {
    if (BagOf(type).HoldsAny(node)) {
      return true;
    }
  }
  return false;
}

template <typename LockedIntervalT>
bool LockingManager<LockedIntervalT>::HasActiveLocksImpl(const RemovePred& predicate) const {
  bool found = false;
  for (LockType type : kAscending) {
    BagOf(type).Visit([&](const LockedIntervalT& held) {
      found = predicate(held);
      return found ? VisitCondition::Stop : VisitCondition::Continue;
    });
    // Stop ends the visit of one bag only, so the outer loop needs its own exit. Without it, the
    // next bag's first interval would overwrite `found`.
    if (found) {
      return true;
    }
  }
  return false;
}

// Lists the weakest level first and, within a level, the order added. The level is attached here
// because an interval does not carry it.
template <typename LockedIntervalT>
std::vector<typename LockingManager<LockedIntervalT>::LockedRange>
LockingManager<LockedIntervalT>::ListLockedRanges() const {
  std::vector<LockedRange> ranges;
  for (LockType type : kAscending) {
    BagOf(type).Visit([&](const LockedIntervalT& held) {
      ranges.emplace_back(held, type);
      return VisitCondition::Continue;
    });
  }
  return ranges;
}

template <typename LockedIntervalT>
std::string LockingManager<LockedIntervalT>::GetLockingStateDescription(const std::string& prefix) const {
  std::ostringstream text;
  text << prefix << " LockingManager state:";
  // Empty levels are left out of the text, so this flag is what tells an idle manager from one
  // with locks.
  bool any = false;
  for (LockType type : kAscending) {
    const Bag& bag = BagOf(type);
    if (bag.Empty()) {
      continue;
    }
    any = true;
    text << '\n' << LockTypeName(type) << " intervals: ";
    bag.Visit([&](const LockedIntervalT& held) {
      text << held << ' ';
      return VisitCondition::Continue;
    });
  }
  if (!any) {
    text << "\nNo locks acquired in locking manager";
  }
  return text.str();
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::TraceBefore(const std::string& call) const {
  ORVIK_LOG_TRACE(*this, call);
  ORVIK_LOG_TRACE(*this, GetLockingStateDescription("Before operation"));
}

template <typename LockedIntervalT>
void LockingManager<LockedIntervalT>::TraceAfter() const {
  ORVIK_LOG_TRACE(*this, GetLockingStateDescription("After operation"));
}

// The member templates are defined in this source file, so other sources can link only against the
// interval types instantiated here. A further type needs its own pair of lines.
template class LockedIntervalsBag<LockedInterval>;
template class LockingManager<LockedInterval>;

}  // namespace KeyRangeLocking

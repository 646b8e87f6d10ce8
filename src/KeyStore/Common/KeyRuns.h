// The ordered key index of the write batches. A batch is mostly filled in a
// few ascending runs: a plain batch in key order, a versioned commit with its
// records and their index entries as two runs interleaved. So the keys are
// kept in a few vectors, each in key order and appended to at its end,
// instead of a tree that is rebalanced and allocated into on every insert;
// only a key that fits no run goes to a tree. Reading them back in key order
// merges the runs once (or just reads them one after another when they do
// not overlap, the usual case).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory_resource>
#include <utility>
#include <vector>

#include "Common/Buffers/MemRange.h"

/// Keys with a payload each. The keys' bytes are not copied: the owner keeps
/// them alive (in an arena, typically) as long as they are held. The tree's
/// nodes come from the memory resource given.
/// `Compare(a, b)` orders two keys (negative, 0 or positive) and is the
/// order of the owner's store. Not synchronised.
template <typename Payload, typename Compare>
class KeyRuns {
 public:
  struct Slot {
    MemRange key;
    Payload payload;
  };

 private:
  struct Less {
    bool operator()(MemRange a, MemRange b) const { return compare(a, b) < 0; }
    Compare compare;
  };
  // Few per batch and grown by doubling: on the heap, kept across Clear.
  using Run = std::vector<Slot>;
  using Overflow = std::pmr::map<MemRange, Payload, Less>;

 public:
  /// More runs would make each search check more runs than a tree search
  /// costs.
  static constexpr size_t kMaxRuns = 4;

  /// Where a key is held (`held`), or else the run it may extend (-1: none).
  struct Place {
    Payload* held = nullptr;
    int run = -1;
    /// A run whose range holds the key without the key: it has `splitAt`
    /// keys below it (see Insert).
    int split = -1;
    size_t splitAt = 0;
  };

  /// Where Insert put a key, to take it back out.
  struct Inserted {
    Payload* payload = nullptr;
    int run = -1;  ///< -1 for the tree
    bool newRun = false;
    int movedFrom = -1;  ///< the run a new run took its first keys from
    size_t moved = 0;
    typename Overflow::iterator node;
  };

  KeyRuns(Compare compare, std::pmr::memory_resource* memory)
      : compare_(compare), overflow_(Less{compare}, memory) {}

  /// The number of keys held.
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  /// Looks the key up. The runs are ordered by their last keys: the first
  /// run from the end that ends below the key is the one it may extend, and
  /// no run before it can hold it. A key that extends the last run costs
  /// one comparison, a key of the other run of an interleaved pair three.
  Place Find(MemRange key) {
    Place place;
    for (size_t i = runCount_; i-- > 0;) {
      Run& run = runs_[i];
      const int atBack = compare_(run.back().key, key);
      if (atBack < 0) {
        place.run = static_cast<int>(i);
        break;
      }
      if (atBack == 0) {
        place.held = &run.back().payload;
        return place;
      }
      const int atFront = compare_(key, run.front().key);
      if (atFront == 0) {
        place.held = &run.front().payload;
        return place;
      }
      if (atFront > 0) {
        // Between the first two keys is where the other run of an
        // interleaved pair lands while the first key of the batch still
        // heads this one: settled without a search.
        size_t above = 1;
        if (run.size() > 2) {
          const int atSecond = compare_(key, run[1].key);
          if (atSecond == 0) {
            place.held = &run[1].payload;
            return place;
          }
          if (atSecond > 0) {
            const auto last = run.end() - 1;
            const auto found = std::lower_bound(
                run.begin() + 2, last, key,
                [this](const Slot& slot, MemRange wanted) { return compare_(slot.key, wanted) < 0; });
            if (found != last && compare_(key, found->key) == 0) {
              place.held = &found->payload;
              return place;
            }
            above = static_cast<size_t>(found - run.begin());
          }
        }
        if (place.split < 0) {
          place.split = static_cast<int>(i);
          place.splitAt = above;
        }
      }
    }
    if (!overflow_.empty()) {
      const auto found = overflow_.find(key);
      if (found != overflow_.end()) {
        place.held = &found->second;
      }
    }
    return place;
  }

  /// Adds a key that Find did not find, where it placed it; nothing may
  /// have been inserted since that Find. The payload pointer is valid until
  /// the next insert.
  Inserted Insert(const Place& place, MemRange key, Payload payload) {
    Inserted inserted;
    if (place.run >= 0) {
      // The key ends below the next run's last key, so the order holds.
      Run& run = runs_[static_cast<size_t>(place.run)];
      run.push_back(Slot{key, std::move(payload)});
      inserted.payload = &run.back().payload;
      inserted.run = place.run;
    } else if (runCount_ < kMaxRuns) {
      // No run ends below the key: as a run of its own it ends first.
      std::move_backward(runs_.begin(), runs_.begin() + runCount_, runs_.begin() + runCount_ + 1);
      runs_[0].clear();
      if (place.split >= 0) {
        // The keys of the run the key lands in that lie below it join the
        // new run, ahead of the key: two runs written in turn (records and
        // their index entries) then grow one run each, instead of the keys
        // of the one landing inside the run of the other, each a search,
        // and the runs stay apart for reading back. The run keeps its last
        // key, so the order of the runs holds.
        Run& from = runs_[static_cast<size_t>(place.split) + 1];
        const auto end = from.begin() + static_cast<std::ptrdiff_t>(place.splitAt);
        runs_[0].insert(runs_[0].end(), std::make_move_iterator(from.begin()), std::make_move_iterator(end));
        from.erase(from.begin(), end);
        inserted.movedFrom = place.split + 1;
        inserted.moved = place.splitAt;
      }
      runs_[0].push_back(Slot{key, std::move(payload)});
      ++runCount_;
      inserted.payload = &runs_[0].back().payload;
      inserted.run = 0;
      inserted.newRun = true;
    } else {
      inserted.node = overflow_.emplace(key, std::move(payload)).first;
      inserted.payload = &inserted.node->second;
    }
    ++size_;
    return inserted;
  }

  /// Takes back the latest Insert.
  void Undo(const Inserted& inserted) {
    if (inserted.run < 0) {
      overflow_.erase(inserted.node);
    } else if (inserted.newRun) {
      if (inserted.movedFrom >= 0) {
        Run& from = runs_[static_cast<size_t>(inserted.movedFrom)];
        const auto moved = runs_[0].begin() + static_cast<std::ptrdiff_t>(inserted.moved);
        from.insert(from.begin(), std::make_move_iterator(runs_[0].begin()), std::make_move_iterator(moved));
      }
      std::move(runs_.begin() + 1, runs_.begin() + runCount_, runs_.begin());
      --runCount_;
      runs_[runCount_].clear();
    } else {
      runs_[static_cast<size_t>(inserted.run)].pop_back();
    }
    --size_;
  }

  /// Drops every key; the tree gives its nodes back to the resource, so
  /// that the owner may release the resource afterwards.
  void Clear() {
    for (Run& run : runs_) {
      run.clear();
    }
    runCount_ = 0;
    overflow_.clear();
    size_ = 0;
  }

  /// The held keys in key order, one Next at a time; the batch must not
  /// change meanwhile.
  class Cursor {
   public:
    explicit Cursor(const KeyRuns& runs) : runs_(runs), node_(runs.overflow_.begin()) {
      // The runs by first key, so that runs that do not overlap are read one
      // after the other without comparing.
      for (size_t r = 0; r < runs.runCount_; ++r) {
        const Run& run = runs.runs_[r];
        size_t i = count_++;
        for (; i > 0 && runs.compare_(run.front().key, heads_[i - 1].at->key) < 0; --i) {
          heads_[i] = heads_[i - 1];
        }
        heads_[i] = Head{run.data(), run.data() + run.size()};
      }
      disjoint_ = runs.overflow_.empty();
      for (size_t i = 1; disjoint_ && i < count_; ++i) {
        disjoint_ = runs.compare_((heads_[i - 1].end - 1)->key, heads_[i].at->key) < 0;
      }
    }

    /// The next key and payload, or null after the last.
    const Slot* Next() {
      if (disjoint_) {
        while (current_ < count_ && heads_[current_].at == heads_[current_].end) {
          ++current_;
        }
        return current_ < count_ ? heads_[current_].at++ : nullptr;
      }
      Head* least = nullptr;
      for (size_t i = 0; i < count_; ++i) {
        if (heads_[i].at != heads_[i].end &&
            (least == nullptr || runs_.compare_(heads_[i].at->key, least->at->key) < 0)) {
          least = &heads_[i];
        }
      }
      if (node_ != runs_.overflow_.end() && (least == nullptr || runs_.compare_(node_->first, least->at->key) < 0)) {
        slot_ = Slot{node_->first, node_->second};
        ++node_;
        return &slot_;
      }
      return least != nullptr ? least->at++ : nullptr;
    }

   private:
    struct Head {
      const Slot* at;
      const Slot* end;
    };
    const KeyRuns& runs_;
    std::array<Head, kMaxRuns> heads_{};
    size_t count_ = 0;
    size_t current_ = 0;
    bool disjoint_ = true;
    typename Overflow::const_iterator node_;
    Slot slot_{};
  };

  /// Calls visit(const Slot&) per key in key order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    Cursor cursor(*this);
    for (const Slot* slot = cursor.Next(); slot != nullptr; slot = cursor.Next()) {
      visit(*slot);
    }
  }

 private:
  Compare compare_;
  // runs_[0, runCount_) in the order of their last keys; the others empty.
  std::array<Run, kMaxRuns> runs_;
  size_t runCount_ = 0;
  Overflow overflow_;
  size_t size_ = 0;
};

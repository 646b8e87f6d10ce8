/*
 * Keeps, per file, maps of half-open byte ranges that a write adds as fresh, that Stamp moves into
 * a list ordered by stamp, and that EndAtHub or Cut removes. Beside them it records what earlier
 * writes found or wrote, so that Agrees can compare another version's bytes one by one. What was
 * found is trimmed to the surviving ranges whenever those shrink through EndAtHub or Cut, while a
 * node's own written bytes live in a separate map under a byte budget. One byte may lie in fresh
 * and in several stamps at once, and queries over the whole record merge these. A file's record
 * goes once it has neither ranges nor a cut.
 */
#include "FileStore/WrittenRanges.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace FileStore {

// Keeps the set disjoint with neighbours joined, which the lookups rely on when they step back
// just one range. Inserting [10, 20) into {[0, 10), [20, 30)} leaves the single range [0, 30).
void WrittenRanges::Insert(Set* set, uint64_t begin, uint64_t end) {
  // The first range that ends at or past `begin` and every later one that
  // starts at or before `end` join the new one.
  auto first = set->upper_bound(begin);
  // A range starting at or before `begin` sorts ahead of the upper bound, so the one just before
  // it must be looked at too. The >= also takes in a range that ends exactly at `begin`.
  if (first != set->begin() && std::prev(first)->second >= begin) {
    --first;
  }
  auto last = first;
  while (last != set->end() && last->first <= end) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  // erase returns the element after the removed ones, which is where the joined range belongs, so
  // it serves as the insertion hint.
  const auto hint = set->erase(first, last);
  set->emplace_hint(hint, begin, end);
}

// Takes [begin, end) out of the set and splits a range that reaches over either side: erasing [3,
// 5) from [0, 10) leaves [0, 3) and [5, 10). Ranges that merely touch the span stay whole, hence
// the strict comparisons here.
void WrittenRanges::Erase(Set* set, uint64_t begin, uint64_t end) {
  auto first = set->upper_bound(begin);
  if (first != set->begin() && std::prev(first)->second > begin) {
    --first;
  }
  // The leftovers wait here until the old ranges are gone: a left remainder has the same start as
  // its old range, and the map would refuse it while that key exists.
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  auto last = first;
  for (; last != set->end() && last->first < end; ++last) {
    if (last->first < begin) {
      kept.emplace_back(last->first, begin);
    }
    if (last->second > end) {
      kept.emplace_back(end, last->second);
    }
  }
  set->erase(first, last);
  set->insert(kept.begin(), kept.end());
}

WrittenRanges::Set WrittenRanges::AllOf(const File& file) {
  Set all = file.fresh;
  for (const Stamped& stamped : file.stamped) {
    for (const auto& [begin, end] : stamped.ranges) {
      Insert(&all, begin, end);
    }
  }
  return all;
}

// Gives the ranges whole, not clipped to `near`, and merges those of fresh and of the stamps that
// overlap or touch. A caller that needs only the bytes inside `near` clips the result itself, as
// Add does.
WrittenRanges::Set WrittenRanges::AllOf(const File& file, const OffsetInterval& near) {
  Set all;
  const auto add = [&](const Set& set) {
    auto range = set.upper_bound(near.begin);
    if (range != set.begin() && std::prev(range)->second >= near.begin) {
      --range;
    }
    for (; range != set.end() && range->first <= near.end; ++range) {
      Insert(&all, range->first, range->second);
    }
  };
  add(file.fresh);
  for (const Stamped& stamped : file.stamped) {
    add(stamped.ranges);
  }
  return all;
}

std::optional<char> WrittenRanges::ByteAt(const Bytes& bytes, uint64_t offset) {
  auto piece = bytes.upper_bound(offset);
  if (piece == bytes.begin()) {
    return std::nullopt;
  }
  --piece;
  // The piece starts at or before `offset`, so the subtraction cannot wrap; it gives the index
  // within the piece, which must lie below its size.
  if (offset - piece->first >= piece->second.size()) {
    return std::nullopt;
  }
  return piece->second[offset - piece->first];
}

// Cuts each piece to its overlaps with the set, keyed by the new start: "abcdef" at 10 against
// [12, 14) gives "cd" at 12. A piece that spans several ranges yields one entry per overlap.
WrittenRanges::Bytes WrittenRanges::BytesWithin(const Bytes& bytes, const Set& set) {
  Bytes kept;
  for (const auto& [offset, piece] : bytes) {
    const uint64_t end = offset + piece.size();
    auto range = set.upper_bound(offset);
    if (range != set.begin() && std::prev(range)->second > offset) {
      --range;
    }
    for (; range != set.end() && range->first < end; ++range) {
      const uint64_t begin = std::max(range->first, offset);
      const uint64_t stop = std::min(range->second, end);
      if (begin < stop) {
        kept.emplace(begin, piece.substr(begin - offset, stop - begin));
      }
    }
  }
  return kept;
}

WrittenRanges::Set WrittenRanges::SetWithin(const Set& from, const Set& set) {
  Set kept;
  for (const auto& [begin, end] : from) {
    auto range = set.upper_bound(begin);
    if (range != set.begin() && std::prev(range)->second > begin) {
      --range;
    }
    for (; range != set.end() && range->first < end; ++range) {
      if (std::max(range->first, begin) < std::min(range->second, end)) {
        Insert(&kept, std::max(range->first, begin), std::min(range->second, end));
      }
    }
  }
  return kept;
}

// Must run after ranges were removed and before the record may be dropped. What was noted for a
// byte stays as long as fresh or some stamp still covers it. `known.own` is not touched, since it
// is filled only in the copy KnownOf returns.
void WrittenRanges::KeepFoundWithin(File* file) {
  const Set all = AllOf(*file);
  Known& known = file->known;
  known.found = BytesWithin(known.found, all);
  known.past = SetWithin(known.past, all);
  for (Bytes& bytes : known.earlier) {
    bytes = BytesWithin(bytes, all);
  }
  std::erase_if(known.earlier, [](const Bytes& bytes) { return bytes.empty(); });
}

void WrittenRanges::Add(const FileId& file, const OffsetInterval& interval, const SecureString& key,
                        uint64_t sizeBefore, const Pieces& found, MemRange written) {
  // An empty write or one above the budget is not kept. As the new piece fits the budget by
  // itself, the loop below ends before it would have to drop that piece.
  if (written.Size() != 0 && written.Size() <= kOwnBytesKept) {
    own_[file].push_back(Bytes{{interval.begin, std::string(written.Data(), written.Size())}});
    ownOrder_.emplace_back(file, written.Size());
    ownBytes_ += written.Size();
    // Two limits apply: the bytes over all files and the number of writes of this file. With 6 MiB
    // held, a write of 3 MiB makes 9 MiB, above the 8 MiB allowed, so the oldest go until the sum
    // fits.
    while (ownBytes_ > kOwnBytesKept || own_[file].size() > kEarlierKept) {
      const bool overFile = own_[file].size() > kEarlierKept;
      // The file's own oldest first where it keeps too many, else the
      // oldest of all.
      const auto oldest = overFile ? std::find_if(ownOrder_.begin(), ownOrder_.end(),
                                                  [&](const auto& entry) { return entry.first == file; })
                                   : ownOrder_.begin();
      const auto kept = own_.find(oldest->first);
      if (kept != own_.end() && !kept->second.empty()) {
        // Both deques are filled in write order, so the first order entry of a file belongs to the
        // front of that file's own deque. The entry, its size in `ownBytes_` and the bytes must
        // leave together to keep this true.
        kept->second.pop_front();
        if (kept->second.empty()) {
          own_.erase(kept);
        }
      }
      ownBytes_ -= oldest->second;
      ownOrder_.erase(oldest);
    }
  }
  File& record = files_[file];
  // Only the ranges the write meets matter here: a file of many ranges
  // costs a write no more than one of few.
  const Set all = SetWithin(AllOf(record, interval), Set{{interval.begin, interval.end}});
  if (interval.end > sizeBefore) {
    Set beyond;
    Insert(&beyond, std::max(interval.begin, sizeBefore), interval.end);
    // Bytes already covered by a range are left out, since an earlier write put something there.
    // With a size of 100, a write of [90, 120) and an existing range [110, 115), the new past
    // ranges are [100, 110) and [115, 120).
    for (const auto& [begin, end] : all) {
      Erase(&beyond, begin, end);
    }
    for (const auto& [begin, end] : beyond) {
      Insert(&record.known.past, begin, end);
    }
  }
  Bytes over;
  // Splits each piece by whether a range covered it before. If [4, 8) was covered and the write
  // found [0, 8), bytes 0 to 3 go to `found` and bytes 4 to 7 to `over`, which becomes one entry
  // of `earlier` for the whole write.
  for (const auto& [offset, bytes] : found) {
    Set outside;
    Insert(&outside, offset, offset + bytes.size());
    for (const auto& [begin, end] : all) {
      Erase(&outside, begin, end);
    }
    const Bytes piece{{offset, bytes}};
    record.known.found.merge(BytesWithin(piece, outside));
    over.merge(BytesWithin(piece, all));
  }
  if (!over.empty()) {
    record.known.earlier.push_back(std::move(over));
    if (record.known.earlier.size() > kEarlierKept) {
      record.known.earlier.erase(record.known.earlier.begin());
    }
  }
  // A rewritten byte may still be in a stamped range as well. Its fresh copy keeps it in the
  // record when that older stamp ends at the hub.
  Insert(&record.fresh, interval.begin, interval.end);
  if (record.key != key) {
    record.key = key;
  }
}

// Creates the record if there is none, so a cut alone makes Holds true. A stamp older than the one
// kept changes nothing.
void WrittenRanges::NoteCut(const FileId& file, const Version& stamp) {
  File& record = files_[file];
  if (!record.cut || *record.cut < stamp) {
    record.cut = stamp;
  }
}

bool WrittenRanges::HoldsCut(const FileId& file) const {
  const auto entry = files_.find(file);
  return entry != files_.end() && entry->second.cut.has_value();
}

// `own` comes from its separate map, so it can be filled even when the file's record is already
// gone.
WrittenRanges::Known WrittenRanges::KnownOf(const FileId& file) const {
  const auto entry = files_.find(file);
  Known known = entry != files_.end() ? entry->second.known : Known();
  if (const auto kept = own_.find(file); kept != own_.end()) {
    known.own.assign(kept->second.begin(), kept->second.end());
  }
  return known;
}

// Each byte is judged alone, so neighbouring bytes may match different writes or different
// records. With `theirs` "abc" and `ours` "axc", only the "b" has to be found in `known`. Where
// `ours` is shorter, the remaining bytes must all be found there; an empty `theirs` agrees.
bool WrittenRanges::Agrees(const std::vector<const Known*>& known, uint64_t offset, const std::string& theirs,
                           const std::string& ours) {
  const auto holds = [&](const Known& record, uint64_t at, char held) {
    // A byte written past the old end was zero before, so only a zero byte can match here.
    const auto beyond = record.past.upper_bound(at);
    if (held == '\0' && beyond != record.past.begin() && std::prev(beyond)->second > at) {
      return true;
    }
    const auto heldIn = [&](const Bytes& bytes) { return ByteAt(bytes, at) == held; };
    return ByteAt(record.found, at) == held || std::any_of(record.earlier.begin(), record.earlier.end(), heldIn) ||
           std::any_of(record.own.begin(), record.own.end(), heldIn);
  };
  for (size_t index = 0; index < theirs.size(); ++index) {
    const char held = theirs[index];
    if (index < ours.size() && ours[index] == held) {
      continue;
    }
    if (std::none_of(known.begin(), known.end(),
                     [&](const Known* record) { return holds(*record, offset + index, held); })) {
      return false;
    }
  }
  return true;
}

// A range across the new end is shortened: a cut to 100 turns [50, 150) into [50, 100). The cut
// itself is not noted here, that is NoteCut's part, and the kept own writes stay.
void WrittenRanges::Cut(const FileId& file, uint64_t size) {
  const auto entry = files_.find(file);
  if (entry == files_.end()) {
    return;
  }
  Erase(&entry->second.fresh, size, UINT64_MAX);
  for (Stamped& stamped : entry->second.stamped) {
    Erase(&stamped.ranges, size, UINT64_MAX);
  }
  KeepFoundWithin(&entry->second);
  DropIfEmpty(entry);
}

void WrittenRanges::Forget(const FileId& file) {
  files_.erase(file);
  if (const auto kept = own_.find(file); kept != own_.end()) {
    own_.erase(kept);
    // Their bytes leave the count; their places in the order go as they
    // come round, finding nothing to take.
    for (auto entry = ownOrder_.begin(); entry != ownOrder_.end();) {
      // `ownBytes_` is the sum of the sizes in `ownOrder_`, so an entry and its size are taken out
      // in the same step.
      if (entry->first == file) {
        ownBytes_ -= entry->second;
        entry = ownOrder_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
}

bool WrittenRanges::HasFresh(const FileId& file) const {
  const auto entry = files_.find(file);
  return entry != files_.end() && !entry->second.fresh.empty();
}

// Moves fresh ranges under a stamp, and does nothing where none qualify. With fresh [0, 100) and
// `within` holding [0, 64), the range [0, 64) is stamped and [64, 100) stays fresh.
void WrittenRanges::Stamp(const FileId& file, const Version& modTime, const std::vector<OffsetInterval>* within,
                          const ObjectLayout::Pointer& builtOn) {
  const auto entry = files_.find(file);
  if (entry == files_.end() || entry->second.fresh.empty()) {
    return;
  }
  File& record = entry->second;
  Set stamped;
  if (within == nullptr) {
    stamped = std::exchange(record.fresh, {});
  } else {
    for (const OffsetInterval& span : *within) {
      auto range = record.fresh.upper_bound(span.begin);
      if (range != record.fresh.begin() && std::prev(range)->second > span.begin) {
        --range;
      }
      for (; range != record.fresh.end() && range->first < span.end; ++range) {
        const uint64_t begin = std::max(range->first, span.begin);
        const uint64_t end = std::min(range->second, span.end);
        if (begin < end) {
          Insert(&stamped, begin, end);
        }
      }
    }
    // Done after the search, because the loop above walks `record.fresh` and erasing there would
    // invalidate its iterator.
    for (const auto& [begin, end] : stamped) {
      Erase(&record.fresh, begin, end);
    }
    if (stamped.empty()) {
      return;
    }
  }
  // Keeps the stamps strictly ascending, which EndAtHub and Base depend on. When `modTime` is not
  // above the last stamp, the ranges join that one with its stamp and root, and so last until the
  // hub reaches that stamp.
  if (!record.stamped.empty() && !(record.stamped.back().stamp < modTime)) {
    for (const auto& [begin, end] : stamped) {
      Insert(&record.stamped.back().ranges, begin, end);
    }
    return;
  }
  record.stamped.push_back(Stamped{modTime, std::move(stamped), builtOn});
}

// The front entry has the lowest stamp left, so the answer moves on to a later root as EndAtHub
// removes stamps.
std::optional<ObjectLayout::Pointer> WrittenRanges::Base(const FileId& file) const {
  const auto entry = files_.find(file);
  if (entry == files_.end() || entry->second.stamped.empty()) {
    return std::nullopt;
  }
  return entry->second.stamped.front().builtOn;
}

size_t WrittenRanges::StampCount(const FileId& file) const {
  const auto entry = files_.find(file);
  return entry == files_.end() ? 0 : entry->second.stamped.size();
}

void WrittenRanges::EndAtHub(const FileId& file, const Version& syncTime) {
  const auto entry = files_.find(file);
  if (entry == files_.end()) {
    return;
  }
  File& record = entry->second;
  auto& stamped = record.stamped;
  // Relies on the ascending order: with stamps 3, 5 and 8 and a `syncTime` of 5, the first one
  // left is 8 and the two before it go. Fresh ranges are not affected.
  const auto left =
      std::find_if(stamped.begin(), stamped.end(), [&](const Stamped& stamp) { return syncTime < stamp.stamp; });
  stamped.erase(stamped.begin(), left);
  if (record.cut && !(syncTime < *record.cut)) {
    record.cut.reset();
  }
  KeepFoundWithin(&record);
  DropIfEmpty(entry);
}

WrittenRanges::Taken WrittenRanges::Peek(const FileId& file) const {
  Taken taken;
  const auto entry = files_.find(file);
  if (entry == files_.end()) {
    return taken;
  }
  return TakenOf(AllOf(entry->second), entry->second.key);
}

WrittenRanges::Taken WrittenRanges::PeekFresh(const FileId& file) const {
  const auto entry = files_.find(file);
  if (entry == files_.end()) {
    return Taken();
  }
  return TakenOf(entry->second.fresh, entry->second.key);
}

// The map's order makes the ranges ascending and disjoint. They all get the one key of the file's
// latest write, even those written earlier with another.
WrittenRanges::Taken WrittenRanges::TakenOf(const Set& set, const SecureString& key) {
  Taken taken;
  for (const auto& [begin, end] : set) {
    taken.ranges.push_back(OffsetInterval{begin, end});
  }
  taken.key = key;
  return taken;
}

// Removes emptied stamps first, so that Base and StampCount see only stamps that still have
// ranges. It may erase the record and invalidate `entry`, so callers make it their last step. A
// noted cut keeps a record without ranges alive.
void WrittenRanges::DropIfEmpty(std::map<FileId, File>::iterator entry) {
  auto& stamped = entry->second.stamped;
  stamped.erase(
      std::remove_if(stamped.begin(), stamped.end(), [](const Stamped& stamp) { return stamp.ranges.empty(); }),
      stamped.end());
  if (entry->second.fresh.empty() && stamped.empty() && !entry->second.cut) {
    files_.erase(entry);
  }
}

}  // namespace FileStore

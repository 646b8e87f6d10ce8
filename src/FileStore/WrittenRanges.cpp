#include "FileStore/WrittenRanges.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace FileStore {

void WrittenRanges::Insert(Set* set, uint64_t begin, uint64_t end) {
  // The first range that ends at or past `begin` and every later one that
  // starts at or before `end` join the new one.
  auto first = set->upper_bound(begin);
  if (first != set->begin() && std::prev(first)->second >= begin) {
    --first;
  }
  auto last = first;
  while (last != set->end() && last->first <= end) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  const auto hint = set->erase(first, last);
  set->emplace_hint(hint, begin, end);
}

void WrittenRanges::Erase(Set* set, uint64_t begin, uint64_t end) {
  auto first = set->upper_bound(begin);
  if (first != set->begin() && std::prev(first)->second > begin) {
    --first;
  }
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

void WrittenRanges::Add(const FileId& file, const OffsetInterval& interval, const SecureString& key) {
  File& entry = files_[file];
  Insert(&entry.fresh, interval.begin, interval.end);
  if (entry.key != key) {
    entry.key = key;
  }
}

void WrittenRanges::Cut(const FileId& file, uint64_t size) {
  const auto entry = files_.find(file);
  if (entry == files_.end()) {
    return;
  }
  Erase(&entry->second.fresh, size, UINT64_MAX);
  for (auto& [stamp, set] : entry->second.stamped) {
    Erase(&set, size, UINT64_MAX);
  }
  DropIfEmpty(entry);
}

void WrittenRanges::Forget(const FileId& file) { files_.erase(file); }

bool WrittenRanges::HasFresh(const FileId& file) const {
  const auto entry = files_.find(file);
  return entry != files_.end() && !entry->second.fresh.empty();
}

void WrittenRanges::Stamp(const FileId& file, const Version& modTime, const std::vector<OffsetInterval>* within) {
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
    for (const auto& [begin, end] : stamped) {
      Erase(&record.fresh, begin, end);
    }
    if (stamped.empty()) {
      return;
    }
  }
  if (!record.stamped.empty() && !(record.stamped.back().first < modTime)) {
    for (const auto& [begin, end] : stamped) {
      Insert(&record.stamped.back().second, begin, end);
    }
    return;
  }
  record.stamped.emplace_back(modTime, std::move(stamped));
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
  auto& stamped = entry->second.stamped;
  const auto left = std::find_if(stamped.begin(), stamped.end(),
                                 [&](const std::pair<Version, Set>& stamp) { return syncTime < stamp.first; });
  stamped.erase(stamped.begin(), left);
  DropIfEmpty(entry);
}

WrittenRanges::Taken WrittenRanges::Peek(const FileId& file) const {
  Taken taken;
  const auto entry = files_.find(file);
  if (entry == files_.end()) {
    return taken;
  }
  Set all = entry->second.fresh;
  for (const auto& [stamp, set] : entry->second.stamped) {
    for (const auto& [begin, end] : set) {
      Insert(&all, begin, end);
    }
  }
  return TakenOf(all, entry->second.key);
}

WrittenRanges::Taken WrittenRanges::PeekFresh(const FileId& file) const {
  const auto entry = files_.find(file);
  if (entry == files_.end()) {
    return Taken();
  }
  return TakenOf(entry->second.fresh, entry->second.key);
}

WrittenRanges::Taken WrittenRanges::TakenOf(const Set& set, const SecureString& key) {
  Taken taken;
  for (const auto& [begin, end] : set) {
    taken.ranges.push_back(OffsetInterval{begin, end});
  }
  taken.key = key;
  return taken;
}

void WrittenRanges::DropIfEmpty(std::map<FileId, File>::iterator entry) {
  auto& stamped = entry->second.stamped;
  stamped.erase(std::remove_if(stamped.begin(), stamped.end(),
                               [](const std::pair<Version, Set>& stamp) { return stamp.second.empty(); }),
                stamped.end());
  if (entry->second.fresh.empty() && stamped.empty()) {
    files_.erase(entry);
  }
}

}  // namespace FileStore

/*
 * Keeps resolved keys in a recency list, with two indexes pointing at its nodes: one by path text,
 * one by the link of the entry reached. Keep adds to all three and evicts from the back. Erase
 * takes a node out of the list, the link index and the count of other spellings, but not out of
 * the text index, which its caller must mend.
 */
#include "FileSystem/Client/PathCache.h"

#include <iterator>

bool PathCache::Find(const std::string& path, EntryKey* key, bool* viaLink, bool* otherSpelling) {
  return Find(path, key, false, viaLink, otherSpelling);
}

bool PathCache::FindDirect(const std::string& path, EntryKey* key) {
  return Find(path, key, true, nullptr, nullptr);
}

bool PathCache::Find(const std::string& path, EntryKey* key, bool direct, bool* viaLink, bool* otherSpelling) {
  auto found = map_.find(path);
  if (found == map_.end() || (direct && found->second->throughLink)) {
    return false;
  }
  // A hit moves its list node; neither the path nor the key is copied.
  recency_.splice(recency_.begin(), recency_, found->second);
  ++stats_.hits;
  *key = found->second->key;
  if (viaLink != nullptr) {
    *viaLink = found->second->viaLink;
  }
  if (otherSpelling != nullptr) {
    *otherSpelling = found->second->otherSpelling;
  }
  return true;
}

void PathCache::Insert(const std::string& path, const EntryKey& key, bool throughLink, bool viaLink,
                       bool otherSpelling) {
  ++stats_.misses;
  Keep(path, key, throughLink, viaLink, otherSpelling);
}

void PathCache::Keep(const std::string& path, const EntryKey& key, bool throughLink, bool viaLink,
                     bool otherSpelling) {
  recency_.push_front(Entry{path, key, throughLink, viaLink || throughLink, otherSpelling});
  if (otherSpelling) {
    ++otherSpellings_;
  }
  byLink_.emplace(key.linkId, recency_.begin());
  auto [slot, inserted] = map_.try_emplace(path, recency_.begin());
  // The new node is already in the list and the link index. Erase matches the old one by its
  // iterator, so replacing an entry under the same link leaves the new one indexed.
  if (!inserted) {
    Erase(slot->second);
    slot->second = recency_.begin();
  }
  while (map_.size() > capacity_) {
    // The text is read from the node, so this comes before the node goes.
    map_.erase(recency_.back().path);
    Erase(std::prev(recency_.end()));
  }
}

PathCache::EntryList::iterator PathCache::Erase(EntryList::iterator entry) {
  if (entry->otherSpelling) {
    --otherSpellings_;
  }
  auto [first, last] = byLink_.equal_range(entry->key.linkId);
  for (auto indexed = first; indexed != last; ++indexed) {
    // Several texts may lead to one link, hence the match by node.
    if (indexed->second == entry) {
      byLink_.erase(indexed);
      break;
    }
  }
  return recency_.erase(entry);
}

void PathCache::InvalidateEntry(const LinkId& link) {
  // Searched afresh each round, as Erase removes the index element the iterator stands on.
  for (auto indexed = byLink_.find(link); indexed != byLink_.end(); indexed = byLink_.find(link)) {
    const EntryList::iterator entry = indexed->second;
    map_.erase(entry->path);
    Erase(entry);
    ++stats_.invalidations;
  }
}

void PathCache::InvalidatePrefix(const std::string& path) {
  for (auto it = recency_.begin(); it != recency_.end();) {
    const std::string& cached = it->path;
    // For "a/b", the text "a/bc" fails on the 'c' at index 3; an empty path has every non-empty
    // text beneath it.
    bool beneath = cached.size() > path.size() && cached.compare(0, path.size(), path) == 0 &&
                   (path.empty() || cached[path.size()] == '/');
    if (cached == path || beneath) {
      map_.erase(cached);
      it = Erase(it);
      ++stats_.invalidations;
    } else {
      ++it;
    }
  }
}

void PathCache::DropOtherSpellings() {
  // Stops once the count is zero, so a cache without such entries is not scanned.
  for (auto it = recency_.begin(); otherSpellings_ != 0 && it != recency_.end();) {
    if (it->otherSpelling) {
      map_.erase(it->path);
      it = Erase(it);
      ++stats_.invalidations;
    } else {
      ++it;
    }
  }
}

void PathCache::Clear() {
  ++stats_.clears;
  map_.clear();
  byLink_.clear();
  recency_.clear();
  otherSpellings_ = 0;
}

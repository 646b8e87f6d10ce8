#include "FileSystem/Client/PathCache.h"

bool PathCache::Find(const std::string& path, EntryKey* key, bool* viaLink) {
  return Find(path, key, false, viaLink);
}

bool PathCache::FindDirect(const std::string& path, EntryKey* key) { return Find(path, key, true, nullptr); }

bool PathCache::Find(const std::string& path, EntryKey* key, bool direct, bool* viaLink) {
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
  return true;
}

void PathCache::Insert(const std::string& path, const EntryKey& key, bool throughLink, bool viaLink) {
  ++stats_.misses;
  Keep(path, key, throughLink, viaLink);
}

void PathCache::Keep(const std::string& path, const EntryKey& key, bool throughLink, bool viaLink) {
  recency_.push_front(Entry{path, key, throughLink, viaLink || throughLink});
  auto [slot, inserted] = map_.try_emplace(path, recency_.begin());
  if (!inserted) {
    recency_.erase(slot->second);
    slot->second = recency_.begin();
  }
  while (map_.size() > capacity_) {
    map_.erase(recency_.back().path);
    recency_.pop_back();
  }
}

void PathCache::InvalidatePrefix(const std::string& path) {
  for (auto it = recency_.begin(); it != recency_.end();) {
    const std::string& cached = it->path;
    bool beneath = cached.size() > path.size() && cached.compare(0, path.size(), path) == 0 &&
                   (path.empty() || cached[path.size()] == '/');
    if (cached == path || beneath) {
      map_.erase(cached);
      it = recency_.erase(it);
      ++stats_.invalidations;
    } else {
      ++it;
    }
  }
}

void PathCache::Clear() {
  ++stats_.clears;
  map_.clear();
  recency_.clear();
}

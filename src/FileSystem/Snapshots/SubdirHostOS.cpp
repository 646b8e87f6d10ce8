#include "FileSystem/Snapshots/SubdirHostOS.h"

#include <utility>

SubdirHostOS::SubdirHostOS(std::shared_ptr<HostOS> inner, Path subdirectory)
    : inner_(std::move(inner)), subdirectory_(std::move(subdirectory)) {}

SubdirHostOS::~SubdirHostOS() = default;

SubdirHostOS::Path SubdirHostOS::Place(const Path& path) const {
  Path placed = subdirectory_;
  placed /= path;
  return placed;
}

void SubdirHostOS::Mount(const Path& mountPoint) { inner_->Mount(mountPoint); }

void SubdirHostOS::NotifyClientAction() { inner_->NotifyClientAction(); }

void SubdirHostOS::Unmount() { inner_->Unmount(); }

void SubdirHostOS::NotifyEntryChanged(const Path& path, const FileId& id) {
  inner_->NotifyEntryChanged(Place(path), id);
}

void SubdirHostOS::NotifyEntryRemoved(const Path& path, const FileId& id) {
  inner_->NotifyEntryRemoved(Place(path), id);
}

void SubdirHostOS::NotifyMetadataChanged(const Path& path) { inner_->NotifyMetadataChanged(Place(path)); }

void SubdirHostOS::NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& /*attribute*/) {
  inner_->NotifyAttributeChanged(Place(path), id, std::string());
}

void SubdirHostOS::NotifyTreeChanged(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  const auto placeAll = [this](const std::vector<std::string>& texts) {
    std::vector<std::string> placed;
    placed.reserve(texts.size());
    for (const std::string& text : texts) {
      placed.push_back(Place(Path(text)).string());
    }
    return placed;
  };
  // Both lists are built before the one call, so a failed allocation calls
  // nothing.
  std::vector<std::string> placedFirst = placeAll(first);
  std::vector<std::string> placedSecond = placeAll(second);
  inner_->NotifyTreeChanged(placedFirst, placedSecond);
}

void SubdirHostOS::UpdateShares(const std::vector<ShareAccess>& shares, bool flag) {
  inner_->UpdateShares(shares, flag);
}

void SubdirHostOS::OnCacheStateChanged(bool flag) { inner_->OnCacheStateChanged(flag); }

void SubdirHostOS::NotifyEntryEvicted(const FileId& id) { inner_->NotifyEntryEvicted(id); }

void SubdirHostOS::OnHeartbeatStateChanged(bool flag) { inner_->OnHeartbeatStateChanged(flag); }

void SubdirHostOS::OnObjectStoreStateChanged(bool flag) { inner_->OnObjectStoreStateChanged(flag); }

void SubdirHostOS::NotifyAllInvalidated() { inner_->NotifyAllInvalidated(); }

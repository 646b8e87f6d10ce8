/*
 * Forwards the HostOS operations to the actor behind host_, each as one call through the Post
 * template, which pairs a pointer to the interface method with its arguments. The adapter's only
 * state is that constant reference, so the operations share nothing that changes and need no lock.
 */
#include "FileSystem/Client/HostOSAdapter.h"

#include <utility>

#include "Actors/ActorCall.h"

namespace {

/// Posts one call to the host actor and lets its answer go: the host's
/// result or failure is nobody's business here. The reference is copied so
/// that it lives through the post whatever the owner does meanwhile.
template <typename M, typename... Args>
void Post(const ActorRef& host, M method, Args&&... args) {
  const ActorRef target = host;
  // The cast drops the answer on purpose; waiting on it here would tie the file system's turn to
  // the host's speed.
  static_cast<void>(MakeExternalCall(0, target, method, std::forward<Args>(args)...));
}

}  // namespace

HostOSAdapter::HostOSAdapter(ActorRef host) : host_(std::move(host)) {}

HostOSAdapter::~HostOSAdapter() = default;

void HostOSAdapter::Mount(const Path& mountPoint) { Post(host_, &HostOS::Mount, mountPoint); }

void HostOSAdapter::NotifyClientAction() { Post(host_, &HostOS::NotifyClientAction); }

void HostOSAdapter::Unmount() { Post(host_, &HostOS::Unmount); }

void HostOSAdapter::NotifyEntryChanged(const Path& path, const FileId& id) {
  Post(host_, &HostOS::NotifyEntryChanged, path, id);
}

// A move is two separate posts, this one for the former path first and then NotifyEntryChanged for
// the new one; the adapter does not pair or reorder them, so the caller must keep that order.
void HostOSAdapter::NotifyEntryRemoved(const Path& path, const FileId& id) {
  Post(host_, &HostOS::NotifyEntryRemoved, path, id);
}

void HostOSAdapter::NotifyMetadataChanged(const Path& path) { Post(host_, &HostOS::NotifyMetadataChanged, path); }

void HostOSAdapter::NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) {
  Post(host_, &HostOS::NotifyAttributeChanged, path, id, attribute);
}

// Both lists have the same type, so swapping them would still compile; they must be passed on in
// the order received.
void HostOSAdapter::NotifyTreeChanged(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second) {
  Post(host_, &HostOS::NotifyTreeChanged, first, second);
}

void HostOSAdapter::UpdateShares(const std::vector<ShareAccess>& shares, bool flag) {
  Post(host_, &HostOS::UpdateShares, shares, flag);
}

void HostOSAdapter::OnCacheStateChanged(bool flag) { Post(host_, &HostOS::OnCacheStateChanged, flag); }

void HostOSAdapter::NotifyEntryEvicted(const FileId& id) { Post(host_, &HostOS::NotifyEntryEvicted, id); }

void HostOSAdapter::OnHeartbeatStateChanged(bool flag) { Post(host_, &HostOS::OnHeartbeatStateChanged, flag); }

void HostOSAdapter::OnObjectStoreStateChanged(bool flag) { Post(host_, &HostOS::OnObjectStoreStateChanged, flag); }

void HostOSAdapter::NotifyAllInvalidated() { Post(host_, &HostOS::NotifyAllInvalidated); }

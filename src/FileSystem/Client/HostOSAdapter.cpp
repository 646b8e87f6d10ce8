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
  static_cast<void>(MakeExternalCall(0, target, method, std::forward<Args>(args)...));
}

}  // namespace

HostOSAdapter::HostOSAdapter(ActorRef host) : host_(std::move(host)) {}

HostOSAdapter::~HostOSAdapter() = default;

void HostOSAdapter::NotifyEntryChanged(const Path& path, const FileId& id) {
  Post(host_, &HostOS::NotifyEntryChanged, path, id);
}

void HostOSAdapter::NotifyEntryRemoved(const Path& path, const FileId& id) {
  Post(host_, &HostOS::NotifyEntryRemoved, path, id);
}

void HostOSAdapter::NotifyMetadataChanged(const Path& path) { Post(host_, &HostOS::NotifyMetadataChanged, path); }

void HostOSAdapter::NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) {
  Post(host_, &HostOS::NotifyAttributeChanged, path, id, attribute);
}

void HostOSAdapter::InvalidateEntry(const FileId& id) { Post(host_, &HostOS::InvalidateEntry, id); }

void HostOSAdapter::InvalidateAll() { Post(host_, &HostOS::InvalidateAll); }

void HostOSAdapter::SetConnected(bool connected) { Post(host_, &HostOS::SetConnected, connected); }

void HostOSAdapter::SetStringLists(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  Post(host_, &HostOS::SetStringLists, first, second);
}

void HostOSAdapter::SetHostFlag(bool flag) { Post(host_, &HostOS::SetHostFlag, flag); }

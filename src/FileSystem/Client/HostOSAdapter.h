// The host layer as an actor: every notification the file system gives the
// host becomes a call posted to the actor that serves HostOS. The caller
// never waits for the host, and nothing the host does (or fails to do)
// comes back to it.
#pragma once

#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "FileSystem/Client/HostOS.h"

class HostOSAdapter final : public HostOS {
 public:
  /// `host`: the actor serving HostOS; kept for the adapter's lifetime.
  explicit HostOSAdapter(ActorRef host);
  /// Releases the reference only: calls already posted stay with the actor
  /// system.
  ~HostOSAdapter() override;

  // Each operation copies its arguments into the call at once and returns
  // as soon as the call is posted (priority 0). A call the actor no longer
  // takes is dropped; an exception of the host's implementation is lost with
  // the dropped answer. Safe from several threads at once.
  void Mount(const Path& mountPoint) override;
  void NotifyClientAction() override;
  void Unmount() override;
  void NotifyEntryChanged(const Path& path, const FileId& id) override;
  void NotifyEntryRemoved(const Path& path, const FileId& id) override;
  void NotifyMetadataChanged(const Path& path) override;
  void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) override;
  void NotifyTreeChanged(const std::vector<std::string>& first, const std::vector<std::string>& second) override;
  void UpdateShares(const std::vector<ShareAccess>& shares, bool flag) override;
  void OnCacheStateChanged(bool flag) override;
  void NotifyEntryEvicted(const FileId& id) override;
  void OnHeartbeatStateChanged(bool flag) override;
  void OnObjectStoreStateChanged(bool flag) override;
  void NotifyAllInvalidated() override;

 private:
  const ActorRef host_;
};

// The notifications of changed extended attributes in a batch of remote
// updates, made by the attribute manager of the kelsum's format. Kept apart
// from the actor's header because the attribute manager's records share
// their names with the file-system interface's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class FileAttributeKvHelperWrapperBase;
class FileAttributeManager;
class FsNotification;
class TupleKeyStore;
struct MetaStoreRemoteUpdate;

class AttributeNotifications {
 public:
  /// `store` and `helper` are not owned and outlive this object; `nodeId` is
  /// the client's node, which decides the attributes it sees.
  AttributeNotifications(TupleKeyStore& store, const FileAttributeKvHelperWrapperBase& helper, uint32_t nodeId);
  ~AttributeNotifications();
  AttributeNotifications(const AttributeNotifications&) = delete;
  AttributeNotifications& operator=(const AttributeNotifications&) = delete;

  /// One notification per update of an attribute record this client sees,
  /// in the order of the updates.
  std::vector<std::unique_ptr<FsNotification>> Make(
      const std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const;

 private:
  std::unique_ptr<FileAttributeManager> manager_;
};

#include "FileSystem/Actor/AttributeNotifications.h"

#include <utility>

#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeManager.h"

AttributeNotifications::AttributeNotifications(TupleKeyStore& store, const FileAttributeKvHelperWrapperBase& helper,
                                               uint32_t nodeId)
    : manager_(std::make_unique<FileAttributeManager>(store, std::make_unique<DefaultSystemVisibilityProvider>(),
                                                      helper, std::make_unique<NullDataStreamReader>(),
                                                      std::make_unique<NullDataStreamWriter>(), nodeId)) {}

AttributeNotifications::~AttributeNotifications() = default;

std::vector<std::unique_ptr<FsNotification>> AttributeNotifications::Make(
    const std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>& updates) const {
  std::vector<std::unique_ptr<FsNotification>> notifications;
  for (std::unique_ptr<AttrNotification>& attribute : manager_->MakeAttrNotifications(updates)) {
    notifications.push_back(std::move(attribute));
  }
  return notifications;
}

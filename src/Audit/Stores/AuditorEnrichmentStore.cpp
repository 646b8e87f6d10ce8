#include "Audit/Stores/AuditorEnrichmentStore.h"

#include <utility>

AuditorEnrichmentStore::AuditorEnrichmentStore(std::string userId, std::string userName, std::string hostName,
                                               std::string osName, std::string osVersion, std::string kelsum,
                                               std::string kelsumUuid, std::string nodeId)
    : user_{std::move(userId), std::move(userName)},
      device_{std::move(hostName), std::move(osName), std::move(osVersion)},
      event_{std::move(kelsum), std::move(kelsumUuid), std::move(nodeId)} {}

void AuditorEnrichmentStore::Put(std::unique_ptr<AuditRecord> record) {
  record->schemaVersion = kAuditSchemaVersion;
  record->user = user_;
  record->device = device_;
  record->event = event_;
  AuditorStore::Put(std::move(record));
}

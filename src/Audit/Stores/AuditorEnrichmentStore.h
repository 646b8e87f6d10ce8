// The first store of the chain: every record leaves it with the schema
// version and the user, device and kelsum of this client, whatever the
// auditor put there.
#pragma once

#include <memory>
#include <string>

#include "Audit/Stores/AuditorStore.h"

class AuditorEnrichmentStore final : public AuditorStore {
 public:
  /// The eight texts, fixed for the store's life.
  AuditorEnrichmentStore(std::string userId, std::string userName, std::string hostName, std::string osName,
                         std::string osVersion, std::string kelsum, std::string kelsumUuid, std::string nodeId);

  void Put(std::unique_ptr<AuditRecord> record) override;

 private:
  // Set in the constructor, then read-only.
  const AuditUser user_;
  const AuditDevice device_;
  const AuditEventSource event_;
};

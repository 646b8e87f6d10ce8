#include "Audit/Stores/AuditorDebugStore.h"

#include <utility>

#include "Audit/Utils/Json/AuditJson.h"

AuditorDebugStore::AuditorDebugStore() : Logger("AuditorDebugStore") {}

void AuditorDebugStore::Put(std::unique_ptr<AuditRecord> record) {
  ORVIK_LOG_DEBUG(*this, AuditJson::ToText(*record));
  AuditorStore::Put(std::move(record));
}

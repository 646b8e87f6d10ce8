// Logs every record at debug level on its way through.
#pragma once

#include <memory>

#include "Audit/Stores/AuditorStore.h"
#include "Common/Logging/Logger.h"

class AuditorDebugStore final : public AuditorStore, private Logger {
 public:
  AuditorDebugStore();

  void Put(std::unique_ptr<AuditRecord> record) override;
};

#include "Audit/Actors/AuditorBase.h"

namespace {

std::string Absolute(const std::string& path) { return !path.empty() && path.front() == '/' ? path : "/" + path; }

}  // namespace

AuditFsEvent MakeAuditFsEvent(AuditOperation::Type type, const FileId& id, const std::string& path,
                              const std::optional<std::string>& target, uint64_t hubTime) {
  AuditFsEvent event;
  event.path = Absolute(path);
  if (target) {
    event.target = Absolute(*target);
  }
  event.fileId = id;
  event.type = type;
  event.hubTime = hubTime;
  return event;
}

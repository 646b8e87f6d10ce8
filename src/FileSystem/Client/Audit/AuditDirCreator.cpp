#include "FileSystem/Client/Audit/AuditDirCreator.h"

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"
#include "FileSystem/Client/Audit/FileSystemAccessData.h"
#include "FileSystem/Interface/FileSystem.h"

namespace {

constexpr size_t kKeySize = 32;

/// The one access entry of the audit share, built once before first use.
const ShareAccess::PrincipalPermissions& AuditAccessEntry() {
  static const ShareAccess::PrincipalPermissions entry{{}, Permissions{Permission::Full}};
  return entry;
}

}  // namespace

AuditDirCreator::AuditDirCreator() : logger_("AuditDirCreator") {}

void AuditDirCreator::Create(const ActorRef& fileSystem) const {
  switch (GetAuditDirState(fileSystem)) {
    case AuditDirState::Present:
      ORVIK_LOG_DEBUG(logger_, "Audit directory already exists");
      return;
    case AuditDirState::Foreign:
      ORVIK_LOG_WARNING(logger_, "Reserved audit directory already exists. Cannot enable feature!");
      ORVIK_THROW(InvalidAuditDirId(std::string("Directory ") + kAuditDirName + " has invalid id."));
    case AuditDirState::Missing:
      break;
  }
  ORVIK_LOG_DEBUG(logger_, "Creating audit directory");
  // The actor's id generator gives a directory of this name in the root the
  // reserved id.
  const FileHandle handle = SyncCall(0, fileSystem, &FileSystem::CreateDir, FileSystem::Path(kAuditDirName));
  SyncCall(0, fileSystem, &FileSystem::Close, handle);
}

std::vector<Config::Setting> AddAuditDirCryptoKeySetting(const ActorRef& fileSystem,
                                                         const std::vector<Config::Setting>& settings) {
  std::vector<Config::Setting> result = settings;
  if (!IsAuditingSwitchedOn(settings)) {
    return result;
  }
  AuditDirCreator().Create(fileSystem);
  const ShareAccess::Access access =
      SyncCall(0, fileSystem, &FileSystemAccessData::GetAccessData, FileId::ReservedId5());
  // Built and handed over in wiped memory; the setting's own copy is the
  // stored value.
  SecureString value = access.fwdKey;
  if (access.bwdKey && !access.bwdKey->empty()) {
    value += *access.bwdKey;
  }
  result.emplace_back(kAuditDirCryptoKeySetting, std::string(value.data(), value.size()));
  return result;
}

ShareAccess::Access AuditDirCryptoSettingParser::Parse(const Config::Setting& setting) const {
  const std::string text = setting.GetStringValue();
  const SecureString value(text.data(), text.size());
  ShareAccess::Access access;
  if (value.empty()) {
    return access;
  }
  access.fwdKey = value.substr(0, kKeySize);
  access.bwdKey = value.substr(kKeySize, kKeySize);
  return access;
}

namespace V4 {

ShareAccess::Access AuditDirCryptoSettingParser::Parse(const Config::Setting& setting) const {
  const std::string text = setting.GetStringValue();
  ShareAccess::Access access;
  access.fwdKey = SecureString(text.data(), text.size());
  return access;
}

}  // namespace V4

std::unique_ptr<AuditDirCryptoSettingParserBase> MakeAuditDirCryptoSettingParser(KelsumVersion version) {
  if (version <= KelsumVersion::V4) {
    return std::make_unique<V4::AuditDirCryptoSettingParser>();
  }
  return std::make_unique<AuditDirCryptoSettingParser>();
}

bool IsAuditShare(const ShareAccess& share) {
  return share.rootId.IsReservedId5() && share.principals.size() == 1 &&
         share.principals[0].principalId == AuditAccessEntry().principalId &&
         share.principals[0].permissions == AuditAccessEntry().permissions;
}

ShareAccessList AddAuditShare(const Logger& logger, const ShareAccess::Access& auditAccess,
                              const ShareAccessList& shares) {
  for (const ShareAccess& share : shares) {
    if (IsAuditShare(share)) {
      ORVIK_LOG_DEBUG(logger, "Audit directory is already present as a share");
      return shares;
    }
  }
  if (auditAccess.fwdKey.empty()) {
    ORVIK_LOG_DEBUG(logger, "Missing audit crypto keys on shares update");
    return shares;
  }
  ShareAccess audit;
  audit.rootId = FileId::ReservedId5();
  audit.principals.push_back(AuditAccessEntry());
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V6) {
    audit.name = kAuditDirName;
  }
  audit.access.fwdKey = auditAccess.fwdKey;
  audit.access.bwdKey = auditAccess.bwdKey;
  audit.access.permissions = Permissions{Permission::Full};
  ShareAccessList result = shares;
  result.push_back(std::move(audit));
  ORVIK_LOG_DEBUG(logger, "Added audit share.");
  return result;
}

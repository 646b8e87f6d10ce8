// The settings of the section "FileSystem" (and the limits and switches of
// the kelsum's configuration): each value goes to the component it steers and
// takes effect with the next operation, except the mount options, which wait
// for the next mount; and the two reports on the mount-related settings.
#include "FileSystem/Actor/FileSystemActor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/FileSystemAccessMode.h"
#include "FileSystem/Actor/Internal/MountSettings.h"
#include "FileSystem/Client/Audit/AuditDirCreator.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/ReadOnly/FileSystemAccessModeHelper.h"

namespace {

/// The sections the actor takes its settings from when it was built without.
const std::vector<std::string>& StartTargets() {
  static const std::vector<std::string> targets{Internal::kFileSystemTarget, "KelsumConfig"};
  return targets;
}

}  // namespace

void FileSystemActor::ApplySettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    ApplySetting(setting);
  }
}

void FileSystemActor::ApplySetting(const Config::Setting& setting) {
  if (Internal::ApplyMountSetting(setting, &mountOptions_, &mountChangeFlags_)) {
    return;
  }
  const std::string& name = setting.name;
  if (name == "LockingExtensions") {
    lockingExtensions_.SetExtensions(setting.GetStringValue(), false);
  } else if (name == "HighContentionLockingExtensions") {
    lockingExtensions_.SetExtensions(setting.GetStringValue(), true);
  } else if (name == "ForbidSpecialCharacters") {
    fsHelper_->SetForbidSpecialCharacters(setting.GetBool());
  } else if (name == "MaxFsSize") {
    fsHelper_->SetMaxDataSize(setting.GetUInt64());
  } else if (name == "MaxFsEntries") {
    fsHelper_->SetMaxEntries(setting.GetUInt64());
  } else if (name == "MaxStorageSize") {
    fsHelper_->SetMaxStorage(setting.GetUInt64());
  } else if (name == "MaxExternalFilesSize") {
    fsHelper_->SetMaxExternalFilesSize(setting.GetUInt64());
  } else if (name == "MaxExternalFilesCount") {
    fsHelper_->SetMaxExternalFilesCount(setting.GetUInt64());
  } else if (name == "AuditDirCryptoKey") {
    ApplyAuditDirCryptoKey(setting);
  } else if (name == "ValidateExtendedAttributes") {
    validateExtendedAttributes_ = setting.GetBool();
  } else if (name == "FileSystemAccessMode") {
    accessModeHelper_->ChangeAccessMode(ToFileSystemAccessMode(setting));
  } else if (name == "ExternalFilesEnabled") {
    externalFilesEnabled_ = setting.GetBool();
  }
}

void FileSystemActor::ApplyAuditDirCryptoKey(const Config::Setting& setting) {
  const ShareAccess::Access access =
      MakeAuditDirCryptoSettingParser(GetKelsumContext().GetKelsumVersion())->Parse(setting);
  auditDirKey_.assign(access.fwdKey.begin(), access.fwdKey.end());
  if (access.bwdKey.has_value()) {
    auditDirSecondKey_.emplace(access.bwdKey->begin(), access.bwdKey->end());
  } else {
    auditDirSecondKey_.reset();
  }
  // A key that arrives after the shares did: the shares are taken again so
  // that the audit directory joins them with it.
  if (AuditDirShareMissing()) {
    OnAccessChanged(pathManager_->GetShares());
  }
}

bool FileSystemActor::AuditDirShareMissing() const {
  if (auditDirKey_.empty()) {
    return false;
  }
  const ShareAccessList shares = pathManager_->GetShares();
  return std::none_of(shares.begin(), shares.end(), [](const ShareAccess& share) { return IsAuditShare(share); });
}

void FileSystemActor::ApplyStartSettings() {
  if (!initialSettings_.empty()) {
    ApplySettings(initialSettings_);
    return;
  }
  if (configManager_ == nullptr) {
    return;
  }
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterActorForTargets,
                std::string(Internal::kFileSystemTarget), StartTargets());
  ApplySettings(settings);
}

Config::EffectiveConfigMap FileSystemActor::GetSettings() {
  return Internal::ReportMountSettings(mountOptions_, pendingMountOptions_, params_.name);
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> FileSystemActor::GetExtraSettings() {
  return Internal::ReportMountApplyStatus(mountOptions_, pendingMountOptions_, savedMountOptions_, mountError_,
                                          mountChangeFlags_);
}

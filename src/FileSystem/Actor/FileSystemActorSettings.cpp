// The settings of the section "FileSystem" (and the limits and switches of
// the kelsum's configuration): each value goes to the component it steers and
// takes effect with the next operation, except the mount options, which wait
// for the next mount; and the two reports on the mount-related settings.
#include "FileSystem/Actor/FileSystemActor.h"

#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/ActorState.h"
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
    // 0 is unset and 2 disabled after having been enabled: only 1 enables.
    externalFilesEnabled_ = setting.GetUInt32() == 1;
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
  // While the actor runs, its shares were completed with the audit directory
  // already: they are taken again so that it joins them with this key. At
  // start the completion comes later, after the settings.
  const ActorRef self = GetSelf().lock();
  if (self != nullptr && self->GetState() == ActorState::RUNNING) {
    OnAccessChanged(pathManager_->GetShares());
  }
}

void FileSystemActor::ApplyStartSettings() {
  if (!initialSettings_.empty()) {
    ApplySettings(initialSettings_);
    TakePendingReleases(initialSettings_);
    return;
  }
  if (configManager_ == nullptr) {
    return;
  }
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterActorForTargets,
                std::string(Internal::kFileSystemTarget), StartTargets());
  ApplySettings(settings);
  TakePendingReleases(settings);
}

Config::EffectiveConfigMap FileSystemActor::GetSettings() {
  return Internal::ReportMountSettings(mountOptions_, pendingMountOptions_, params_.name);
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> FileSystemActor::GetExtraSettings() {
  return Internal::ReportMountApplyStatus(mountOptions_, pendingMountOptions_, savedMountOptions_, mountError_,
                                          mountChangeFlags_);
}

// Settings of kelsums of format version 1, which keep the settings of their
// file system as plain parameters of the file-system configuration store,
// one parameter per setting name. The helper lets the configuration manager
// treat those parameters as settings of the three file-system targets; the
// manager asks it first in each operation, and goes on with its own storage
// when the helper answers that it did not handle the request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

class BasicTypesKvHelperBase;
class FileSystemConfig;
class ServerCryptoConfig;
class UserCryptoConfig;

namespace Config {

class ConfigSettingsBuilder;
class LegacyCryptoHelper;

/// Parameter kinds by setting name (the target plays no part): limits
/// ("dataLimit", "entriesLimit") are stored as numbers; presence flags
/// ("locationConstraint", "virtualAddressing") exist while on and are absent
/// while off; every other name is stored as text, as cipher text for the
/// settings the legacy crypto helper protects.
///
/// Reads act for kelsum version 1 only; writes, deletes and remote updates
/// for versions up to 1. Used only by the configuration manager actor that
/// owns it and the objects it points to, one call at a time.
class LegacySettingsHelper {
 public:
  /// The pointed-to objects are not owned and must outlive the helper.
  LegacySettingsHelper(FileSystemConfig* fileSystemConfig, const LegacyCryptoHelper* legacyCrypto,
                       const ConfigSettingsBuilder* builder, KelsumVersion kelsumVersion);
  ~LegacySettingsHelper();

  LegacySettingsHelper(const LegacySettingsHelper&) = delete;
  LegacySettingsHelper& operator=(const LegacySettingsHelper&) = delete;

  /// Exactly "KelsumConfig", "KelsumInit" or "ConfigBootstrap".
  static bool IsFsConfigTarget(const std::string& target);
  /// False for other targets; true for a defined setting of a file-system
  /// target; InvalidKeyException "Invalid key <full name>" for an undefined
  /// one.
  bool IsFsConfigSetting(const std::string& target, const std::string& name) const;
  /// The same, and the kelsum version is 1.
  bool IsLegacyTarget(const std::string& target) const;
  bool IsLegacySetting(const std::string& target, const std::string& name) const;

  /// True when every name is a file-system setting, false when none is.
  /// InvalidArgumentException "Invalid argument" for an empty list, and with
  /// "Mixing legacy/non-legacy settings!" for a mixed one.
  bool CheckFsConfigSettings(const std::vector<std::string>& fullNames) const;
  bool CheckFsConfigSettings(const SettingList& settings) const;

  /// True for an empty list; false for a list without file-system settings;
  /// InvalidArgumentException with "Legacy settings doesn't support local
  /// values!" otherwise. Any kelsum version.
  bool SetLocalConfig(const SettingList& settings) const;
  bool DeleteLocalConfig(const std::vector<std::string>& fullNames) const;

  /// Stores file-system settings as parameters (numbers in one batch, then
  /// texts and deletions in another); nothing is written before every value
  /// has been converted. False when the list holds no file-system setting or
  /// the kelsum version is above 1.
  bool SetGlobalConfig(const SettingList& settings, const UserCryptoConfig* userCrypto,
                       const ServerCryptoConfig* serverCrypto);
  /// Deletes the parameters of the named file-system settings in one write
  /// (version up to 1); false otherwise.
  bool DeleteGlobalConfig(const std::vector<std::string>& fullNames);

  /// Whether the setting is a legacy one; then `found` tells whether it has a
  /// value and `out` holds it (a presence flag always has one: 1 or 0).
  bool GetSetting(const SettingDefinition& definition, const UserCryptoConfig* userCrypto,
                  const ServerCryptoConfig* serverCrypto, Setting* out, bool* found) const;
  /// Whether the target is a legacy one; then `out` gets one setting per
  /// definition of the target: its stored value, else its default.
  bool GetTargetSettings(const std::string& target, const UserCryptoConfig* userCrypto,
                         const ServerCryptoConfig* serverCrypto, SettingList* out) const;

  /// Adds to `settingsByTarget` the legacy settings the remote updates
  /// changed, in update order. A stored parameter is read from the update's
  /// value; a deleted one reads as its fallback (a presence flag as 0, any
  /// other setting as its default).
  void CollectRemoteUpdates(const MetaStoreObserver::MetaStoreTransaction& updates,
                            const UserCryptoConfig* userCrypto, const ServerCryptoConfig* serverCrypto,
                            std::map<std::string, SettingList>* settingsByTarget) const;

  /// The legacy key range, (1, __min__) to (1, __max__), for versions up to
  /// 1; two empty keys otherwise.
  MutableBufferPair GetLegacyKeyRange() const;

 private:
  std::string DecryptWhereNeeded(const SettingDefinition& definition, const std::string& text,
                                 const UserCryptoConfig* userCrypto, const ServerCryptoConfig* serverCrypto) const;
  // The stored parameter as text (a limit as its decimal text); false when
  // it is not stored.
  bool ReadParameterText(const std::string& name, std::string* text) const;
  bool ParseRemoteUpdate(const MetaStoreRemoteUpdate& update, const UserCryptoConfig* userCrypto,
                         const ServerCryptoConfig* serverCrypto, Setting* out) const;

  // Set in the constructor, then read-only (the pointees belong to the
  // owning manager).
  const KelsumVersion kelsumVersion_;
  FileSystemConfig* const fileSystemConfig_;
  const LegacyCryptoHelper* const legacyCrypto_;
  const ConfigSettingsBuilder* const builder_;
  const std::unique_ptr<BasicTypesKvHelperBase> codec_;
};

}  // namespace Config

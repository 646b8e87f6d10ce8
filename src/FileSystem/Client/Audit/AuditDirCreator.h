// The reserved audit directory ".orvik_audit" in the root of a kelsum whose
// auditing is on: it is created when a change of the global configuration
// switches auditing on, and its keys travel to every client in the setting
// "FileSystem.AuditDirCryptoKey" of the same change. Each client adds the
// directory to its list of shares with those keys, so that the directory is
// reachable and readable although no user shared it. The directory is known
// by its reserved id (5), never by its name alone.
#pragma once

#include <memory>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"

/// The full name of the setting that carries the directory's keys.
inline constexpr char kAuditDirCryptoKeySetting[] = "FileSystem.AuditDirCryptoKey";

/// Runs on the thread that applies a configuration change: awaiting inside a
/// resumable actor, blocking elsewhere.
class AuditDirCreator {
 public:
  AuditDirCreator();
  /// Makes sure the directory exists under its reserved id, through the
  /// file-system actor's FileSystem calls (CreateDir, then Close). Throws
  /// InvalidAuditDirId "Directory .orvik_audit has invalid id.", creating
  /// nothing, when a directory of that name has another id; failures of the
  /// calls pass through.
  void Create(const ActorRef& fileSystem) const;

 private:
  Logger logger_;
};

/// The audit step of a change of the global settings: unless the settings
/// switch auditing on, a copy of them; else the directory is made sure of and
/// the setting with its keys (the key, then the second key when there is
/// one) is appended last. A failure fails the whole change.
std::vector<Config::Setting> AddAuditDirCryptoKeySetting(const ActorRef& fileSystem,
                                                         const std::vector<Config::Setting>& settings);

/// Turns the setting's value back into the directory's keys; the permission
/// set of the result is empty.
class AuditDirCryptoSettingParserBase {
 public:
  virtual ~AuditDirCryptoSettingParserBase() = default;
  virtual ShareAccess::Access Parse(const Config::Setting& setting) const = 0;
};

/// From format 5 on: bytes 0 to 31 are the key, the up to 32 bytes after them
/// the second key (present, maybe empty); an empty value gives no keys. A
/// value of 1 to 31 bytes is refused (std::out_of_range).
class AuditDirCryptoSettingParser final : public AuditDirCryptoSettingParserBase {
 public:
  ShareAccess::Access Parse(const Config::Setting& setting) const override;
};

namespace V4 {

/// Up to format 4 the whole value is the key; there is no second key.
class AuditDirCryptoSettingParser final : public AuditDirCryptoSettingParserBase {
 public:
  ShareAccess::Access Parse(const Config::Setting& setting) const override;
};

}  // namespace V4

/// V4::AuditDirCryptoSettingParser up to format 4, else
/// AuditDirCryptoSettingParser.
std::unique_ptr<AuditDirCryptoSettingParserBase> MakeAuditDirCryptoSettingParser(KelsumVersion version);

/// Whether a share is the audit share: the reserved id with exactly the one
/// access entry of all-zero principal and full access.
bool IsAuditShare(const ShareAccess& share);

/// The shares with the audit share added last, unless one is there already
/// or the audit access has no key (then unchanged). Below format 6 the audit
/// share is named ".orvik_audit".
ShareAccessList AddAuditShare(const Logger& logger, const ShareAccess::Access& auditAccess,
                              const ShareAccessList& shares);

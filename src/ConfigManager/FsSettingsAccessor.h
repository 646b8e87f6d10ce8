// A typed reader of the kelsum-wide settings that the kelsum client needs
// while it brings a kelsum up: the format version and encryption mode fixed
// at initialisation, the block size and storage class of its data, and any
// other global setting by target and name.
#pragma once

#include <cstdint>
#include <string>

#include "Actors/Fwd.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Settings/Setting.h"

/// Holds only the configuration manager's reference; each question is one
/// call of the manager at priority 0: awaited when the calling thread runs a
/// resumable actor, blocking otherwise. The manager's exceptions reach the
/// caller unchanged. No state besides the reference; copies share it.
class FsSettingsAccessor {
 public:
  explicit FsSettingsAccessor(ActorRef configManager);

  /// The kelsum-wide stored value only (no value of this node, no default).
  bool TryGet(const std::string& target, const std::string& name, Config::Setting* out) const;
  /// TryGet; InvalidKeyException "Invalid key <target>.<name>" when absent.
  Config::Setting GetRequired(const std::string& target, const std::string& name) const;

  /// "KelsumInit.kelsumVersion"; version 3 when absent. A stored value above
  /// 65535 throws boost::numeric::positive_overflow.
  KelsumVersion GetKelsumVersion() const;
  /// "KelsumInit.encryptionMode"; "encrypted" when absent.
  std::string GetEncryptionMode() const;
  /// The effective "KelsumConfig.blockSize" (KiB) in bytes.
  uint64_t GetBlockSize() const;
  /// The effective "KelsumConfig.storageClass".
  std::string GetStorageClass() const;

  /// Stores one setting for all nodes.
  void SetGlobalSetting(const Config::Setting& setting) const;

 private:
  ActorRef configManager_;
};

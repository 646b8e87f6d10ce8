// The kelsum's common configuration key: one random 32-byte AES key per
// kelsum that protects the stored values of settings of encryption kind
// Common, and that other components use for secrets of their own. It is
// itself stored twice as a global setting of "ConfigBootstrap":
// "commonConfigKey" for the clients (encryption Client) and
// "serverCommonConfigKey" for the hub (encryption Hidden).
#pragma once

#include <memory>
#include <string>

#include "Actors/Fwd.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "Crypto/AESCipher.h"
#include "Crypto/IVGenerator.h"
#include "Platform/SecureString.h"

namespace Config {

/// The two bootstrap definitions of the key's copies for kelsums of format
/// version above 2: "commonConfigKey" of kind Client and
/// "serverCommonConfigKey" of kind Hidden; never edited, global only.
const SettingDefinitionList& BootstrapDefinitions();
/// The same two for format versions up to 2, both of kind None (the legacy
/// crypto helper protects their values there).
const SettingDefinitionList& PlainBootstrapDefinitions();

/// Holds the key in memory that is wiped when freed, with the cipher and the
/// IV generator that use it. Belongs to one owner and is used from that
/// owner's actor; no lock. No key at first; once one is held,
/// SetCommonConfigKey never replaces it with another (only
/// GenerateCommonConfigKey does). An empty key switches encryption off.
class CommonConfigKeyHelper {
 public:
  CommonConfigKeyHelper();
  ~CommonConfigKeyHelper();

  CommonConfigKeyHelper(const CommonConfigKeyHelper&) = delete;
  CommonConfigKeyHelper& operator=(const CommonConfigKeyHelper&) = delete;

  /// InvalidStateException "Common config key is missing!" when no key is
  /// held.
  void CheckCommonConfigKey() const;
  /// Whether a key is held (its text may be empty).
  bool HasCommonConfigKey() const;
  /// A key is held and is not empty; throws like CheckCommonConfigKey.
  bool IsEncryptionEnabled() const;

  /// Holds a copy of the key when none is held. The same key again is
  /// accepted; a different one throws InvalidArgumentException "Unexpected
  /// change of existing common config key" and the held key stays. Neither
  /// log lines nor the exception carry any part of a key.
  void SetCommonConfigKey(const SecureString& key);

  /// Drops the held key (its memory is wiped); afterwards none is held, so
  /// the next SetCommonConfigKey or LoadCommonConfigKey takes a key again.
  void ForgetCommonConfigKey() { key_.reset(); }

  /// Reads the stored global value of "ConfigBootstrap.commonConfigKey"
  /// through the manager (never its default) and holds it; true when a key
  /// is held afterwards. Returns at once when one is held already. Only
  /// inside a resumable actor's call (else InternalErrorException "Async/Await
  /// call outside the context of a resumable actor.").
  bool LoadCommonConfigKey(const ActorRef& manager);

  /// Makes a new random key, stores it as the two bootstrap settings with the
  /// manager's SetGlobalConfig and then holds it (replacing any held key).
  /// When storing fails the exception passes and the held key stays. Only
  /// inside a resumable actor's call.
  void GenerateCommonConfigKey(const ActorRef& manager);

  /// The bytes encrypted under the key with a fresh IV, which is handed back
  /// through `iv`; the authentication tag is not kept. With an empty key the
  /// text comes back unchanged and `iv` is left alone.
  std::string Encrypt(const std::string& plain, std::string* iv) const;
  /// The same with the caller's IV (an empty IV draws a fresh one that is not
  /// returned).
  std::string EncryptWithIv(const std::string& plain, const std::string& iv) const;
  /// The plain bytes of cipher text made with the key and `iv`, without
  /// authentication; with an empty key the text comes back unchanged.
  std::string Decrypt(const std::string& cipher, const std::string& iv) const;

 private:
  std::string EncryptBytes(const std::string& plain, const std::string& iv) const;

  // The IV counter is atomic, so the const encryptions may draw IVs.
  mutable IVGenerator ivGenerator_;
  AESCipher cipher_;
  std::unique_ptr<SecureString> key_;
};

}  // namespace Config

// The configuration manager: the actor that owns the settings of one linked
// kelsum while it is mounted. It holds every setting definition (through its
// settings builder), answers reads of a setting's effective, local, global or
// default value, stores changed global settings in the metadata store under
// a cross-node key-range lock and this node's settings in the local settings
// store of its subclass, protects secret values, and tells the components
// that registered with it of every change that alters a value in force,
// whether made here or received from another node.
//
// The class is abstract: the side that runs it (the client's configuration
// manager) supplies this node's settings store and a few hooks. Everything
// runs on the manager's actor, one operation at a time; an operation that
// awaits another actor is suspended on its own stack meanwhile, and the
// actor serves other messages (also its own calls to itself).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/Mutex.h"
#include "Actors/OperationTracker.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

class FileSystemConfig;
class ServerCryptoConfig;
class UserCryptoConfig;

namespace Config {

class LegacyCryptoHelper;
class LegacySettingsHelper;

/// What the manager is created from; moved into it.
struct ConfigManagerParams {
  /// This node; 0 is the global node (the hub).
  NodeId nodeId = 0;
  boost::uuids::uuid kelsumUuid{};
  KelsumVersion kelsumVersion;
  /// The metadata-store actor (TupleKeyStore and MetaStoreObservable).
  ActorRef metaStore;
  /// The key-range locking service; may be empty (then nothing is locked).
  ActorRef keyRangeLocking;
  /// The metadata synchroniser (SynchronizerControl).
  ActorRef synchronizer;
  std::shared_ptr<ServerCryptoConfig> serverCrypto;
  std::shared_ptr<UserCryptoConfig> userCrypto;
  /// May be empty: the manager then makes an empty builder.
  std::unique_ptr<ConfigSettingsBuilder> settingsBuilder;
  /// Used only by the subclass.
  std::string localSettingsPath;
};

/// The stored settings of one node in the metadata store.
class KeyStoreConfigUtils {
 public:
  virtual ~KeyStoreConfigUtils();
  /// Every readable setting stored for `node`, added by full name (the first
  /// value read for a name is kept).
  virtual void ReadNodeSettings(NodeId node, std::map<std::string, ExtendedSetting>* settings) const = 0;
  /// Whether a value is stored for (kind, node, target, name); then `out`.
  virtual bool GetStoredSetting(SettingDefinition::Encryption kind, NodeId node, const std::string& target,
                                const std::string& name, Setting* out) const = 0;
  /// Whether a key is stored for the definition at `node` (not decoded).
  virtual bool HasStoredSetting(NodeId node, const SettingDefinition& definition) const = 0;
  /// Writes the settings of `node` in one batch.
  virtual void StoreSettings(NodeId node, const SettingList& settings) = 0;
  /// Deletes the values of `node` of the named settings in one batch.
  virtual void DeleteStoredSettings(NodeId node, const std::vector<std::string>& fullNames) = 0;
  /// The readable settings of one target stored for `node`, added by full
  /// name (existing entries are kept).
  virtual void ReadTargetSettings(NodeId node, const std::string& target,
                                  std::map<std::string, Setting>* settings) const = 0;
};

/// Turning settings into stored values and back.
class SettingsUtils {
 public:
  virtual ~SettingsUtils();
  virtual Tuple SerializeValue(SettingDefinition::Encryption kind, const SettingDefinition& definition,
                               const Setting& setting) = 0;
  virtual bool DeserializeSetting(const SettingDefinition& definition, const ConstTuple& stored,
                                  Setting* out) const = 0;
  virtual bool DeserializeExtendedSetting(const SettingDefinition& definition, const ConstTuple& stored,
                                          ExtendedSetting::Scope scope, ExtendedSetting* out) const = 0;
};

class ConfigManager : public CallableActor<ConfigManagerBase, MetaStoreObserver>,
                      public KeyStoreConfigUtils,
                      public SettingsUtils {
 public:
  using Encryption = SettingDefinition::Encryption;
  using GetSettingScope = ConfigManagerBase::GetSettingScope;
  /// Receives a setting's definition and its plain value element and stores
  /// the result somewhere.
  using DeserializeFunction = std::function<void(const SettingDefinition&, const TupleElement&)>;
  using ApplyStatusList = std::vector<std::pair<std::string, ConfigApplyStatus>>;

  /// Only fills the fields; the work starts in OnStart.
  explicit ConfigManager(ConfigManagerParams params);
  ~ConfigManager() override;

  // -- ConfigManagerBase ---------------------------------------------------------
  void RegisterDefinitions(const SettingDefinitionList& definitions) override;
  void RegisterDefinitionsForVersion(KelsumVersion version) override;
  std::vector<SettingDefinition> GetConfigList() override;
  SettingDefinition GetDefinition(const std::string& target, const std::string& name) override;
  SettingDefinition GetDefinition(const std::string& fullName) override;
  SettingList RegisterActor(const std::string& name) override;
  SettingList RegisterActorForTargets(const std::string& actor, const std::vector<std::string>& targets) override;
  SettingList RegisterObserver(const std::string& observer, const std::string& target) override;
  void SetLocalConfig(const SettingList& settings) override;
  void SetGlobalConfig(const SettingList& settings) override;
  void DeleteLocalConfig(const std::vector<std::string>& fullNames) override;
  void DeleteGlobalConfig(const std::vector<std::string>& fullNames) override;
  EffectiveConfigMap GetEffectiveConfig() override;
  ExtendedSettingList GetGlobalConfig() override;
  ApplyStatusList GetConfigStatus() override;
  SettingList GetTargetSettings(const std::string& target) override;
  Setting GetTargetSetting(const std::string& target, const std::string& name) override;
  bool GetSetting(const std::string& target, const std::string& name, GetSettingScope scope, Setting* out) override;

  // -- Actor ---------------------------------------------------------------------
  /// Registers the bootstrap definitions of the common configuration key
  /// (the plain ones for kelsum versions up to 2), then, with a metadata
  /// store, makes the file-system configuration store, the legacy crypto
  /// helper and the legacy settings helper.
  void OnStart() override;
  /// Waits for the observer registrations under way, ends every one in the
  /// metadata store, then stops.
  void OnStop() override;

  // -- MetaStoreObserver -------------------------------------------------------------
  /// Announces the settings that a batch of remote updates changed, target by
  /// target, while the manager observes the metadata store.
  void OnRemoteUpdates(MetaStoreTransaction transaction) override;

  // -- KeyStoreConfigUtils -------------------------------------------------------------
  bool GetStoredSetting(Encryption kind, NodeId node, const std::string& target, const std::string& name,
                        Setting* out) const override;
  /// This node's value in the local settings store. Supplied by the side
  /// that runs the manager; this body throws NotImplementedException.
  virtual bool GetLocalSetting(Encryption kind, const std::string& target, const std::string& name,
                               Setting* out) const = 0;
  bool HasStoredSetting(NodeId node, const SettingDefinition& definition) const override;
  void ReadNodeSettings(NodeId node, std::map<std::string, ExtendedSetting>* settings) const override;
  /// Whether the manager runs on the hub side.
  virtual bool IsServerSide() const = 0;
  /// Called once per changed target after a remote change was announced.
  virtual void OnRemoteConfigChange(const std::string& target, const SettingList& settings) = 0;
  /// Writes this node's settings into the local settings store.
  virtual void StoreLocalSettings(const SettingList& settings) = 0;
  void StoreSettings(NodeId node, const SettingList& settings) override;

  // -- SettingsUtils ---------------------------------------------------------------------
  /// The legacy form of the value (when the legacy crypto helper protects
  /// it), then EncryptValue.
  Tuple SerializeValue(Encryption kind, const SettingDefinition& definition, const Setting& setting) override;
  /// Common: encrypted with the common configuration key (created first when
  /// none is held); every other kind unchanged.
  virtual Tuple EncryptValue(Encryption kind, const Tuple& value);
  /// Common: decrypted with the common configuration key; every other kind
  /// unchanged.
  virtual Tuple DecryptValue(Encryption kind, const Tuple& stored) const;
  /// Deletes this node's settings from the local settings store.
  virtual void DeleteLocalSettings(const std::vector<std::string>& fullNames) = 0;
  void DeleteStoredSettings(NodeId node, const std::vector<std::string>& fullNames) override;
  /// Tells the configurable actor of the target, then its observers.
  virtual void NotifyConfigChange(const std::string& target, const SettingList& settings);
  void ReadTargetSettings(NodeId node, const std::string& target,
                          std::map<std::string, Setting>* settings) const override;
  /// This node's settings of one target from the local settings store, added
  /// by full name (the first value read for a name is kept).
  virtual void ReadLocalTargetSettings(const std::string& target,
                                       std::map<std::string, Setting>* settings) const = 0;
  /// Accepts only keys of node 0 that ParseSettingKey accepts.
  virtual bool ParseGlobalSettingKey(const ConstTuple& key, SettingDefinition* out) const;
  bool DeserializeExtendedSetting(const SettingDefinition& definition, const ConstTuple& stored,
                                  ExtendedSetting::Scope scope, ExtendedSetting* out) const override;
  bool DeserializeSetting(const SettingDefinition& definition, const ConstTuple& stored,
                          Setting* out) const override;
  /// Whether Server values may be written: what IsServerSide answers.
  virtual bool SupportsServerEncryption() const;
  /// Whether the user's crypto configuration is known: false here.
  virtual bool HasClientCrypto() const;

 protected:
  // -- Reads (setting scopes) ----------------------------------------------------------
  /// The value of `fullName` in `scope`; false when the scope has none.
  /// InvalidKeyException for a name without a definition.
  bool Lookup(const std::string& fullName, GetSettingScope scope, Setting* out) const;
  /// Node 0 from the metadata store, any other node from the local store.
  bool ReadNodeValue(const SettingDefinition& definition, NodeId node, Setting* out) const;
  /// The effective values of the names, in order; with `checkLocality`, a
  /// setting whose locality does not allow `node` throws
  /// InvalidArgumentException "The setting <name> has a mismatched locality".
  SettingList GetCurrentSettings(const std::vector<std::string>& fullNames, bool checkLocality, NodeId node) const;
  /// Node 0: bit 1 of the flags; any other node: bit 0.
  static bool CheckLocality(NodeId node, uint8_t localityFlags);
  /// The current values of the settings of `before` whose effective value
  /// differs now.
  SettingList GetChangedSettings(const SettingList& before) const;
  bool IsSettingChanged(const Setting& before, Setting* current) const;
  /// Adds the defaults of `target` and "System" that the map lacks.
  void PopulateFromDefaults(const std::string& target, std::map<std::string, Setting>* settings) const;
  /// The value text of the first setting named `name` (short name).
  static bool FindSettingText(const SettingList& settings, const std::string& name, std::string* text);

  // -- Registration ------------------------------------------------------------------
  struct ResolvedComponent {
    std::string actorName;
    ActorRef actor;  // empty when no actor of that name exists
  };
  ResolvedComponent ResolveConfigurable(const std::string& name) const;
  void CollectConfigurables(std::map<std::string, ActorRef>* actors) const;
  /// Registers the manager as observer of the metadata-store keys from
  /// range.first to range.second; OnStop ends the registration.
  /// ActorStoppedException once the stop has begun.
  void ObserveKeyRange(const MutableBufferPair& range);

  // -- Checks and writing --------------------------------------------------------------
  SettingList ValidateSettings(const SettingList& settings) const;
  bool CheckHubOnlyEdits(const SettingList& settings) const;
  bool CheckHubOnlyEdits(const std::vector<std::string>& fullNames) const;
  bool AllowsLocality(uint8_t mask, const SettingList& settings) const;
  bool AllEncryptionsUsable(const SettingList& settings) const;
  bool IsEncryptionUsable(Encryption kind) const;
  bool IsChanged(NodeId node, const Setting& setting) const;
  void StoreNodeSettings(NodeId node, const SettingList& settings);
  void DeleteNodeSettings(NodeId node, const std::vector<std::string>& fullNames);
  void WriteSettingToBatch(NodeId node, const Setting& setting, TupleWriteBatch* batch);
  /// Stores an already validated list at the node's scope under the
  /// configuration lock and announces what changed.
  void SetConfig(NodeId node, const SettingList& settings);
  /// Deletes the node's values under the configuration lock and announces
  /// what changed.
  void DeleteConfig(NodeId node, const std::vector<std::string>& fullNames);

  // -- Locks -----------------------------------------------------------------------------
  void LockConfig(NodeId node) const;
  void UnlockConfig(NodeId node) const;
  void LockCommonConfigKey() const;
  void UnlockCommonConfigKey() const;

  // -- Protected values ------------------------------------------------------------------
  /// The stored form of a protected value: the cipher text, then the IV, as
  /// two string elements. InvalidArgumentException "Setting value too large
  /// to protect" when the cipher text does not fit one string element, which
  /// would cut it short and lose the value.
  static Tuple MakeProtectedValue(const std::string& cipher, const std::string& iv);
  Tuple EncryptWithCommonKey(const Tuple& value) const;
  Tuple DecryptWithCommonKey(const Tuple& stored) const;
  /// For a Hidden definition (unless the manager is server side and
  /// `allowServerSide` is set) hands "<encrypted>" to `func`; true then.
  bool MaskHiddenValue(const SettingDefinition& definition, const DeserializeFunction& func,
                       bool allowServerSide) const;
  Tuple SerializeLegacyValue(const SettingDefinition& definition, const Setting& setting) const;
  DeserializeFunction DeserializeSettingFunc(Setting* out) const;
  DeserializeFunction DeserializeExtendedSettingFunc(ExtendedSetting::Scope scope, ExtendedSetting* out) const;
  /// "[" then "name: value" per setting, ", " between, then "]"; values of
  /// protected settings as "<encrypted>".
  std::string SettingsToLogText(const SettingList& settings) const;

  // -- Stored values -------------------------------------------------------------------
  bool CheckSettingEncryption(const SettingDefinition& definition, Encryption storedKind) const;
  bool ParseSettingKey(const ConstTuple& key, SettingDefinition* out) const;
  bool DeserializeValue(const SettingDefinition& definition, const ConstTuple& stored,
                        const DeserializeFunction& func, bool allowServerSide) const;
  bool DeserializeStoredSetting(const ConstTuple& key, const ConstTuple& value, Setting* out) const;
  bool DeserializeStoredExtendedSetting(const ConstTuple& key, const ConstTuple& value, ExtendedSetting* out) const;
  /// Under the cross-node common-key lock: loads the key another node stored,
  /// else generates and stores a new one. A failure to create it is logged,
  /// not thrown.
  void CreateCommonConfigKey();
  /// The user's crypto configuration; AssertionFailedException without one.
  UserCryptoConfig* GetClientCrypto() const;
  void ReadSettingsInRange(const KeyRangeQuery& query, std::map<std::string, Setting>* settings) const;
  void ReadExtendedSettingsInRange(const KeyRangeQuery& query,
                                   std::map<std::string, ExtendedSetting>* settings) const;

  // -- Announcements ---------------------------------------------------------------------
  void NotifyConfigurableForConfigChange(const std::string& target, const SettingList& settings);
  void NotifyObserversForConfigChange(const std::string& target, const SettingList& settings);
  /// Groups by target (byte-wise order), then NotifyConfigChange per target.
  void NotifyConfigChanges(const SettingList& settings);
  /// Announces the settings whose effective value differs from `previous`.
  void NotifyChangedSettings(const SettingList& previous);
  /// The setting a remote update changed (for a deletion, the value now in
  /// force); false for anything but a global setting key.
  bool DecodeRemoteUpdate(const MetaStoreRemoteUpdate& update, Setting* out) const;
  void CallConfigurable(const std::string& name, const SettingList& settings);
  void CallConfigObserver(const std::string& name, const SettingList& settings);

  /// An awaited call from the manager's running call at `priority`.
  template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
  R AwaitAt(MessagePriority priority, const ActorRef& target, M method, Args&&... args) const {
    return AwaitCall(*CurrentActor(), priority, target, method, std::forward<Args>(args)...);
  }
  /// The same at the priority of the message being served.
  template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
  R Await(const ActorRef& target, M method, Args&&... args) const {
    return AwaitAt(GetCurrentPriority(), target, method, std::forward<Args>(args)...);
  }

  // Owner actor only. The fields in the order that fixes their destruction:
  // the common configuration key is wiped when its helper goes.
  Logger logger_;
  ActorRef metaStore_;
  ActorRef keyRangeLocking_;
  ActorRef synchronizer_;
  CommonConfigKeyHelper commonConfigKeyHelper_;
  NodeId nodeId_;
  boost::uuids::uuid kelsumUuid_;
  std::vector<uint32_t> observerIds_;
  std::shared_ptr<UserCryptoConfig> userCrypto_;
  std::shared_ptr<ServerCryptoConfig> serverCrypto_;
  std::unique_ptr<FileSystemConfig> fileSystemConfig_;
  std::unique_ptr<LegacyCryptoHelper> legacyCrypto_;
  std::unique_ptr<LegacySettingsHelper> legacySettings_;
  std::set<std::string> configurables_;
  std::unordered_map<std::string, std::vector<std::string>> observers_;
  std::map<std::string, std::string> targetActors_;
  std::unique_ptr<ConfigSettingsBuilder> builder_;
  KelsumVersion kelsumVersion_;
  std::string localSettingsPath_;

 private:
  // How many running operations hold the configuration lock of node 0. An
  // operation that must store the common configuration key runs a second
  // store of global settings while the first still holds the lock; the
  // inner one must neither lock the same ranges again nor release them
  // under the outer one.
  mutable int globalConfigLockHolds_ = 0;
  // Lets one creation of the common configuration key run at a time.
  Mutex commonKeyCreation_{this};
  // The observer registrations under way (ObserveKeyRange); the stop waits
  // for them and refuses new ones.
  OperationTracker registrations_{this};
};

}  // namespace Config

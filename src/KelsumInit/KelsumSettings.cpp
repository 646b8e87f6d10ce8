/*
 * Defines the kelsum-wide settings in groups: names, defaults, who may edit them, how they are
 * encrypted and how their texts are checked and converted. Each group has a builder that lists its
 * definitions through Define, and a getter that keeps the built list. RegisterKelsumSettingGroups
 * hands the getters to the client's registry. The credential builder serves two groups, which
 * differ in the encryption of the client pair.
 */
#include "KelsumInit/KelsumSettings.h"

#include <string>

#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Client/ClientSettingGroups.h"

namespace Config {

namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;

// The kind byte every kelsum-wide setting of this file carries.
constexpr uint8_t kKind = 2;

// The empty default of the text settings (an element views its bytes).
const std::string kEmptyText;
// Must stay below kEmptyText: objects in one file are initialised in the order they are defined,
// and in the reverse order this element would view a string not yet constructed.
const TupleElement kNoText{kEmptyText};

// Fixes what the settings here share: immediate effect, the kind byte and the global scope. A
// setting that needs another value for one of these cannot go through this function. The last four
// arguments are optional; to give a converter without a validator, pass {} in the validator's
// place, as "dataLimit" does.
SettingDefinition Define(const char* target, const char* name, const TupleElement& defaultValue, Edit edit,
                         Encryption encryption, const std::string& description,
                         const std::string& typeDescription = {}, SettingValidator validator = {},
                         SettingInputParser converter = {}, SettingDisplayFormatter formatter = {}) {
  return SettingDefinition(target, name, defaultValue, Effect::Immediate, edit, kKind, encryption,
                           SettingDefinition::kGlobal, description, typeDescription, std::move(validator),
                           std::move(converter), std::move(formatter));
}

// None of these can be edited as a setting. The private key and the master key are Hidden, while
// the public keys carry no encryption.
SettingDefinitionList BuildKelsumInit() {
  constexpr const char* kTarget = "KelsumInit";
  // The key material of the kelsum is for the hub alone: a client that
  // lists the configuration sees it masked, and it is never stored plain.
  return {
      Define(kTarget, "fileSystemName", kNoText, Edit::No, Encryption::None, ""),
      Define(kTarget, "listBucketPermissionRequired", TupleElement(uint32_t{1}), Edit::No, Encryption::None, ""),
      Define(kTarget, "kelsumVersion", TupleElement(uint32_t{0}), Edit::No, Encryption::None, ""),
      Define(kTarget, "encryptionMode", kNoText, Edit::No, Encryption::None, ""),
      Define(kTarget, "serverRSAPublic", kNoText, Edit::No, Encryption::None, ""),
      Define(kTarget, "MasterKey", kNoText, Edit::No, Encryption::Hidden, ""),
      Define(kTarget, "RSAPrivate", kNoText, Edit::No, Encryption::Hidden, ""),
      Define(kTarget, "RSAPublic", kNoText, Edit::No, Encryption::None, ""),
  };
}

// The store's description is closed to edits; only the three limits at the end are open, to
// administrators. Mind the unit of "blockSize": it counts KiB, while FileSystemInitInfo::blockSize
// counts bytes, so the default 256 corresponds to 262144 there. "entriesLimit" has no size parser
// or formatter because it is a plain count, not an amount of data.
SettingDefinitionList BuildKelsumConfig() {
  constexpr const char* kTarget = "KelsumConfig";
  constexpr const char* kYesNo = "0 - No, 1 - Yes";
  constexpr const char* kUnits = "Supported units: B, MB, GB, TB.";
  constexpr const char* kGlobalNote =
      " The option must always be preceded by the '--global' option. Setting it to 0 removes the limit.";
  // Zero stands for "no limit", not for "nothing allowed", and code comparing usage with a limit
  // has to treat it apart. The type is 64 bits wide because a byte count passes the 32-bit range
  // at 4 GiB.
  const TupleElement noLimit(uint64_t{0});
  // The token's default is a tuple of two empty texts rather than an empty text, so the unset
  // value already has two elements.
  Tuple emptyToken;
  emptyToken.Append(kNoText);
  emptyToken.Append(kNoText);
  return {
      Define(kTarget, "blockSize", TupleElement(uint32_t{256}), Edit::No, Encryption::None, "Block size in KiB."),
      Define(kTarget, "objectStore", kNoText, Edit::No, Encryption::None, "ObjectStore: type"),
      Define(kTarget, "accessTokenConfig", TupleElement(ConstTuple(emptyToken)), Edit::No, Encryption::Common,
             "ObjectStore: SAS token"),
      Define(kTarget, "bucketName", kNoText, Edit::No, Encryption::None, "ObjectStore: BucketName"),
      Define(kTarget, "objectPrefix", kNoText, Edit::No, Encryption::None, "ObjectStore: ObjectPrefix"),
      Define(kTarget, "provider", kNoText, Edit::No, Encryption::None, "ObjectStore: Provider"),
      Define(kTarget, "region", kNoText, Edit::No, Encryption::None, "ObjectStore: Region"),
      Define(kTarget, "storageClass", TupleElement(std::string("standard")), Edit::No, Encryption::None,
             "ObjectStore: Storage Class"),
      Define(kTarget, "endpoint", kNoText, Edit::No, Encryption::None, "ObjectStore: Endpoint"),
      Define(kTarget, "protocol", kNoText, Edit::No, Encryption::None, "ObjectStore: Protocol"),
      Define(kTarget, "locationConstraint", TupleElement(uint32_t{0}), Edit::No, Encryption::None,
             "ObjectStore: Use LocationConstraint", kYesNo, &IsBooleanFlag, &ParseBoolText),
      Define(kTarget, "virtualAddressing", TupleElement(uint32_t{0}), Edit::No, Encryption::None,
             "ObjectStore: Use VirtualAddressing", kYesNo, &IsBooleanFlag, &ParseBoolText),
      Define(kTarget, "proxy", kNoText, Edit::No, Encryption::None, "Proxy"),
      Define(kTarget, "reconfigureSequence", TupleElement(uint64_t{0}), Edit::No, Encryption::None,
             "ObjectStore config sequence"),
      Define(kTarget, "dataLimit", noLimit, Edit::Admin, Encryption::None,
             std::string("Sets the maximum file system size.") + kGlobalNote, kUnits, {},
             &ParseDataSizeText<DataSizeParser::Mode::Binary>, &FormatDataSizeText<false>),
      Define(kTarget, "entriesLimit", noLimit, Edit::Admin, Encryption::None,
             std::string("Maximum number of entries (files + directories + symlinks).") + kGlobalNote),
      Define(kTarget, "storageLimit", noLimit, Edit::Admin, Encryption::None,
             std::string("Sets the maximum object storage consumed by user data.") + kGlobalNote, kUnits, {},
             &ParseDataSizeText<DataSizeParser::Mode::Binary>, &FormatDataSizeText<false>),
  };
}

SettingDefinitionList BuildRemoteRekey() {
  constexpr const char* kTarget = "RemoteRekey";
  // A pending pair becomes the kelsum's storage credentials at the next
  // start of any client, so writing one is an administrator's act. The
  // values stay under the common key: the client that completes the
  // rotation must read them, which a value kept for the hub alone forbids.
  const auto define = [](const char* name, const char* description, const char* typeDescription) {
    // The lambda gives all four settings the same edit right, encryption and check, so a change
    // here affects the pending and the rotated pair alike.
    return Define(kTarget, name, kNoText, Edit::Admin, Encryption::Common, description, typeDescription,
                  &IsTextValue);
  };
  return {
      define("pendingAccessKeyId", "Access key ID pending rotation by a client",
             "The pending Access key ID stored as part of a remote rekey request to be automatically completed on "
             "the client."),
      define("pendingSecretKey", "Secret key pending rotation by a client",
             "The pending Secret key stored as part of a remote rekey request to be automatically completed on the "
             "client."),
      define("rotatedAccessKeyId", "Access key ID rotated by a client",
             "The Access key ID that was last rotated by a client remotely and is ready for revocation."),
      define("rotatedSecretKey", "Secret key rotated by a client",
             "The Secret key that was last rotated by a client remotely and is ready for revocation."),
  };
}

// Both generations of credentials share these names and the target "KelsumConfig", so the two
// lists define the same settings twice: "accessKeyId" is Encryption::Client in the V6 list and
// Encryption::Common in the other. Code has to choose the list that fits its kelsum. A setting
// added here appears in both.
SettingDefinitionList BuildCredentials(Encryption clientPair, Encryption serverPair, const char* clientNote) {
  constexpr const char* kTarget = "KelsumConfig";
  return {
      Define(kTarget, "accessKeyId", kNoText, Edit::No, clientPair,
             std::string("ObjectStore: AccessKeyID, ") + clientNote),
      Define(kTarget, "secretKey", kNoText, Edit::No, clientPair,
             std::string("ObjectStore: SecretKey, ") + clientNote),
      Define(kTarget, "serverAccessKeyId", kNoText, Edit::No, serverPair,
             "ObjectStore: AccessKeyID, server side encrypted"),
      Define(kTarget, "serverSecretKey", kNoText, Edit::No, serverPair,
             "ObjectStore: SecretKey, server side encrypted"),
  };
}

// Three states are needed because "never enabled" and "disabled after use" are kept apart. The
// converter maps a typed text to a state, and the validator limits the element to 0, 1 and 2.
SettingDefinitionList BuildExternalFiles() {
  return {Define("FileSystem", "ExternalFilesEnabled", TupleElement(uint32_t{0}), Edit::HubOnly, Encryption::None,
                 "Enable external files integration", "0 - Unset(Disabled), 1 - Enabled, 2 - Disabled(was enabled)",
                 &IsExternalFilesSwitch, &ConvertExternalFilesSwitch)};
}

}  // namespace

// Looks at the type alone, so an empty text passes, as the default of the rekey settings is.
bool IsTextValue(const TupleElement& element) { return element.GetType() == TupleElementType::String; }

// The type is tested first so that GetUInt32 is asked only of a UInt32 element. A 2 passes and a 3
// does not; a 1 held in another integer type is refused too.
bool IsExternalFilesSwitch(const TupleElement& element) {
  return element.GetType() == TupleElementType::UInt32 && element.GetUInt32() <= 2;
}

// A typed "0" asks for the feature to be off, but a stored 0 means it was never set, so "0"
// becomes "2". Other texts pass unchanged, even one like "7", which is for IsExternalFilesSwitch
// to refuse.
std::string ConvertExternalFilesSwitch(const std::string& text, const std::string& /*context*/) {
  if (text == "0") {
    return "2";
  }
  return text;
}

// The list is built on the first call, once even when threads arrive together, and the reference
// stays valid until the program's statics are destroyed. The other getters work the same way.
const SettingDefinitionList& GetKelsumInitSettings() {
  static const SettingDefinitionList settings = BuildKelsumInit();
  return settings;
}

const SettingDefinitionList& GetKelsumConfigSettings() {
  static const SettingDefinitionList settings = BuildKelsumConfig();
  return settings;
}

const SettingDefinitionList& GetRemoteRekeySettings() {
  static const SettingDefinitionList settings = BuildRemoteRekey();
  return settings;
}

// The client pair is under the common key here, and the server pair is Hidden as in the V6 list.
const SettingDefinitionList& GetObjectStoreCredentialSettings() {
  static const SettingDefinitionList settings =
      BuildCredentials(Encryption::Common, Encryption::Hidden, "client-and-server encrypted");
  return settings;
}

const SettingDefinitionList& GetExternalFilesSettings() {
  static const SettingDefinitionList settings = BuildExternalFiles();
  return settings;
}

namespace V6 {

const SettingDefinitionList& GetObjectStoreCredentialSettingsV6() {
  // Kept under the kelsum key for the client pair and for the hub alone for
  // the server pair, as their descriptions say; never plain.
  static const SettingDefinitionList settings =
      BuildCredentials(Encryption::Client, Encryption::Hidden, "client side encrypted");
  return settings;
}

}  // namespace V6

// Passes the getters' addresses, not the lists, so this function itself builds nothing. A new
// group needs a builder, a getter and a line here, and the getter must match the group named
// beside it: the two credential groups have the same setting names, so a swap would show only in
// their encryption and descriptions.
void RegisterKelsumSettingGroups() {
  using Group = ClientSettingGroup;
  RegisterClientSettingGroup(Group::KelsumInit, &GetKelsumInitSettings);
  RegisterClientSettingGroup(Group::KelsumConfig, &GetKelsumConfigSettings);
  RegisterClientSettingGroup(Group::RemoteRekey, &GetRemoteRekeySettings);
  RegisterClientSettingGroup(Group::ObjectStoreCredentialsV6, &V6::GetObjectStoreCredentialSettingsV6);
  RegisterClientSettingGroup(Group::ObjectStoreCredentials, &GetObjectStoreCredentialSettings);
  RegisterClientSettingGroup(Group::ExternalFiles, &GetExternalFilesSettings);
}

}  // namespace Config

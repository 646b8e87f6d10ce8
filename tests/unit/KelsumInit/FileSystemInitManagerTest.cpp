// The initialisation manager and the in-memory initialiser on a kelsum being
// initialised: the real configuration manager, the user session of formats
// below 7 over the in-memory principal manager, the root login made and
// used.
#include "KelsumInit/FileSystemInitManager.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "KelsumInit/MemFileSystemInitializer.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/InitFlowFixture.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The login after Init and the searches for leaked secrets use the same constant, so the text
// looked for is exactly the text handed in.
constexpr const char* kRootPassword = "Kelsum-Pass-Of-The-Tests-42";

class FileSystemInitManagerTest : public InitFlowFixture {
 protected:
  // Returns a new map on each call, so a test may erase or override entries without touching
  // another case. The version is "6" and no bucketName is given, which leaves the bucket's name to
  // the initialiser.
  FileSystemInitParams RamParams() const {
    return {{"objectStore", "ram"},
            {"encryptionMode", "encrypted"},
            {"password", kRootPassword},
            {"kelsumVersion", "6"},
            {"fileSystemName", "Team Files"}};
  }
};

// Init is driven with version 0 in the manager, so the V6 reported afterwards has to come from the
// parameter "6".
TEST_F(FileSystemInitManagerTest, ARamKelsumIsInitialisedThroughItsInitialiser) {
  MakeNewKelsum(KelsumVersion::V6);
  // Has to follow MakeNewKelsum, which creates the manager_ and session_ actors used here.
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion(0));
  const FileSystemInitInfo before = manager.GetInfo();
  EXPECT_FALSE(before.hasObjectStore);
  EXPECT_EQ(before.objectStore, "");
  // Drops what the set-up logged, so the later search sees Init's own messages.
  log_.Take();

  FileSystemInitParams params = RamParams();
  params["accessKeyId"] = "AKIACALLERSOWN";
  params["secretKey"] = "callers-own-secret";
  const std::shared_ptr<UserCryptoConfig> crypto = manager.Init(session_, params);
  ASSERT_NE(crypto, nullptr);

  const FileSystemInitInfo info = manager.GetInfo();
  EXPECT_TRUE(info.hasObjectStore);
  // The store goes by two names: the description says "in-memory" while the setting keeps the
  // parameter's "ram". Code that compares kinds must know which of the two it holds.
  EXPECT_EQ(info.objectStore, "in-memory");
  EXPECT_EQ(info.kelsumVersion, KelsumVersion::V6);
  EXPECT_EQ(info.blockSize, 262144u);
  // The description leaves the bucket name empty although one is stored, as the check of the
  // bucketName setting below shows.
  EXPECT_EQ(info.bucketName, "");
  EXPECT_EQ(ValueOf("KelsumConfig", "objectStore", Scope::GlobalOnly), "ram");
  EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly),
            BucketNameHelper::ConstructBucketName("Team Files", boost::uuids::to_string(TestKelsumUuid())));
  // The caller's pair gives way to the placeholder pair.
  EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly),
            MemFileSystemInitializer::PlaceholderCredentials().accessKeyId);
  EXPECT_EQ(ValueOf("KelsumInit", "kelsumVersion", Scope::GlobalOnly), "6");

  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Initializing the kelsum..."));
  EXPECT_THAT(text, HasSubstr("Initializing kelsum with in-memory object store"));
  for (const char* secret : {kRootPassword, "callers-own-secret"}) {
    // The log must be free of both secrets, and so must the raw bytes of the metadata store, where
    // a setting written in plain would show up.
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(StoreBytes(), Not(HasSubstr(secret)));
  }

  // The root login works, and a second initialisation is refused.
  LogIn("root", kRootPassword);
  // Fresh parameters that were accepted a moment ago are refused now, so the refusal depends on
  // the stored state and not on the input.
  EXPECT_EQ(ThrownBy<InitException>([&] { manager.Init(session_, RamParams()); }).message,
            "Cannot initialize the kelsum: it's already initialized");
}

// Each refusal must leave the kelsum without a store type. The cases share one kelsum, and a case
// that wrote something would make the next one fail as already initialised.
TEST_F(FileSystemInitManagerTest, RefusalsBeforeAnyInitialiser) {
  MakeNewKelsum(KelsumVersion::V6);
  struct Case {
    FileSystemInitParams params;
    // The version given to the manager's constructor, independent of the "kelsumVersion"
    // parameter. The last case refuses V7 here although its parameters still say "6".
    KelsumVersion managerVersion;
    std::string message;
  };
  FileSystemInitParams noType = RamParams();
  noType.erase("objectStore");
  FileSystemInitParams gcs = RamParams();
  gcs["objectStore"] = "gcs";
  // An absent type and an empty one take different paths: without the entry the message is about a
  // missing type, while "" goes on to the lookup and yields a message that ends in a blank.
  FileSystemInitParams emptyType = RamParams();
  emptyType["objectStore"] = "";
  const std::vector<Case> cases = {
      {noType, KelsumVersion(0), "Missing type of object store (in init params)"},
      {gcs, KelsumVersion(0), "Cannot find initializer for object store gcs"},
      {emptyType, KelsumVersion(0), "Cannot find initializer for object store "},
      {RamParams(), KelsumVersion::V7, "Cannot initialize V7 kelsums with the daemon."},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.message);
    FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), entry.managerVersion);
    try {
      manager.Init(session_, entry.params);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // The table fixes the message and not the exception's class, hence the catch of
      // std::exception and the unwrapping to the original text.
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), entry.message);
    }
    EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(manager_), "");
  }
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V6);
  // The three calls need an initialised kelsum and must fail with the same message, whatever pair
  // or password they bring.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] {
             manager.ChangeParams({{"password", kRootPassword}}, session_);
           },
           [&] {
             manager.StoreObjectStoreCredentials({"AK", "SK"});
           },
           [&] {
             manager.ValidateObjectStoreCredentials({"AK", "SK"});
           },
       }) {
    EXPECT_EQ(ThrownBy<InitException>(call).message, "Kelsum must be initialized in order to change parameters");
  }
  // A refused parameter of the in-memory initialiser's own checks.
  FileSystemInitParams plain = RamParams();
  // The mode is compared with case: "Encrypted" counts as no encryption at all.
  plain["encryptionMode"] = "Encrypted";
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { manager.Init(session_, plain); }).message,
            "Encryption is required for all kelsum versions");
  // The exception carries the bare reason, and the manager adds "Cannot initialize the kelsum: "
  // only in the log. A caller that shows the exception gets the text without that prefix.
  EXPECT_THAT(TakeLog(), HasSubstr("Cannot initialize the kelsum: Encryption is required for all kelsum versions"));
  EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(manager_), "");
}

// The manager does not refuse a missing password itself. It logs a warning and carries on, and the
// refusal comes from further down the flow.
TEST_F(FileSystemInitManagerTest, WithoutAPasswordTheInitialiserStillDecides) {
  MakeNewKelsum(KelsumVersion::V6);
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V6);
  log_.Take();
  FileSystemInitParams params = RamParams();
  params.erase("password");
  // The user session's password rules refuse the empty password.
  EXPECT_THROW(manager.Init(session_, params), InvalidArgumentException);
  const std::string text = TakeLog();
  // Both messages are expected from one call: the warning when the password is found missing, then
  // the failure once the exception passes through the manager.
  EXPECT_THAT(text, HasSubstr("No password provided, initializing without encryption!"));
  EXPECT_THAT(text, HasSubstr("Cannot initialize the kelsum: "));
  EXPECT_FALSE(manager.GetInfo().hasObjectStore);
}

TEST_F(FileSystemInitManagerTest, AKelsumWithAnUnknownStoreTypeHasNoDescription) {
  MakeNewKelsum(KelsumVersion::V6);
  // Writes the setting directly, since Init would refuse "gcs" before storing it. The kelsum then
  // counts as having a store of a type that no initialiser handles.
  FileSystemInitHelper::ApplyInitParams(manager_, {{"objectStore", "gcs"}}, KelsumVersion::V6, {});
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V6);
  // The same stored value gives two messages: the description keeps the type to itself, the lookup
  // for a reconfiguration names it.
  EXPECT_EQ(ThrownBy<InternalErrorException>([&] { manager.GetInfo(); }).message, "Unknown type of object store");
  EXPECT_EQ(ThrownBy<InternalErrorException>([&] { manager.GetInitializerForReconfigure(); }).message,
            "Cannot find initializer for object store gcs");
}

TEST_F(FileSystemInitManagerTest, KeyPairsOfAnInitialisedKelsum) {
  MakeNewKelsum(KelsumVersion::V6);
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V6);
  manager.Init(session_, RamParams());
  log_.Take();
  // Read after Init, so the checks below compare against whatever value the initialisation left.
  const uint64_t sequence = FileSystemInitHelper::GetReconfigureSequence(manager_);

  // Without a logged-in administrator the change writes nothing.
  EXPECT_THROW(
      manager.ChangeParams(
          {{"password", kRootPassword}, {"accessKeyId", "AKIANEWPAIR"}, {"secretKey", "new-secret"}}, session_),
      LoggedOutUserException);
  // An unchanged sequence together with the placeholder id shows that the refused change wrote
  // neither the counter nor the pair.
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);
  EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly),
            MemFileSystemInitializer::PlaceholderCredentials().accessKeyId);

  // Any pair works with the in-memory store; storing one raises the sequence.
  manager.ValidateObjectStoreCredentials({});
  // This call takes no session and no password, so it succeeds in the state in which ChangeParams
  // was just refused.
  manager.StoreObjectStoreCredentials({"AKIATHIRDPAIR", "third-secret"});
  // The sequence counts changes and not settings: id and secret are both replaced, yet it rises by
  // one.
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence + 1);
  EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), "AKIATHIRDPAIR");
  EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), "third-secret");
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Change kelsum parameters failed: "));
  // The log covers both calls, so the secret of the refused change must be missing from it as well
  // as the stored one.
  for (const char* secret : {kRootPassword, "new-secret", "third-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// Offers the same pair as the refused change of the test above; the login before it is what makes
// the difference.
TEST_F(FileSystemInitManagerTest, TheLoggedInAdministratorChangesTheKeyPair) {
  MakeNewKelsum(KelsumVersion::V6);
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V6);
  manager.Init(session_, RamParams());
  // Possible only after Init, which creates the root login with this password.
  LogIn("root", kRootPassword);
  log_.Take();
  const uint64_t sequence = FileSystemInitHelper::GetReconfigureSequence(manager_);
  manager.ChangeParams({{"password", kRootPassword}, {"accessKeyId", "AKIANEWPAIR"}, {"secretKey", "new-secret"}},
                       session_);
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence + 1);
  EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), "AKIANEWPAIR");
  EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), "new-secret");
  // The kelsum stays what it was.
  EXPECT_EQ(ValueOf("KelsumConfig", "objectStore", Scope::GlobalOnly), "ram");
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Changing kelsum parameters..."));
  EXPECT_THAT(text, HasSubstr("Change parameters completed!"));
  for (const char* secret : {kRootPassword, "new-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

TEST_F(FileSystemInitManagerTest, TheInMemoryInitialiserSettlesVersionAndBucketFromTheParameters) {
  // A row starts from RamParams, then `changes` are set and `erased` names removed, so a parameter
  // can be altered, emptied or left out.
  struct Case {
    const char* name;
    FileSystemInitParams changes;
    std::vector<std::string> erased;
    std::string version;  // as stored
    std::string bucket;   // as stored; "<default>" for the name built from the kelsum's name and id
  };
  // Presence decides for the bucket: a name given as "" is stored as "", and only an absent one is
  // built. For the version, "6abc" is cut to its leading 6 and an absent one becomes 10.
  const std::vector<Case> cases = {
      {"leading number", {{"kelsumVersion", "6abc"}}, {}, "6", "<default>"},
      {"no version", {}, {"kelsumVersion"}, "10", "<default>"},
      {"bucket given", {{"bucketName", "given-bucket"}}, {}, "6", "given-bucket"},
      {"bucket given empty", {{"bucketName", ""}}, {}, "6", ""},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    MakeNewKelsum(KelsumVersion::V6);
    // Used without the manager, so the results are the initialiser's own.
    MemFileSystemInitializer initializer(manager_, TestKelsumUuid());
    const FileSystemInitInfo fresh = initializer.GetObjectStoreInfo();
    // The initialiser names its store even before initialisation, whereas the manager reports ""
    // at that stage. hasObjectStore is therefore the field that tells whether the kelsum is
    // initialised.
    EXPECT_EQ(fresh.objectStore, "in-memory");
    EXPECT_FALSE(fresh.hasObjectStore);
    FileSystemInitParams params = RamParams();
    for (const auto& [name, value] : entry.changes) {
      params[name] = value;
    }
    for (const std::string& name : entry.erased) {
      params.erase(name);
    }
    ASSERT_NE(initializer.Initialize(session_, params), nullptr);
    EXPECT_EQ(ValueOf("KelsumInit", "kelsumVersion", Scope::GlobalOnly), entry.version);
    const std::string bucket =
        entry.bucket == "<default>"
            ? BucketNameHelper::ConstructBucketName("Team Files", boost::uuids::to_string(TestKelsumUuid()))
            : entry.bucket;
    EXPECT_EQ(ValueOf("KelsumConfig", "bucketName", Scope::GlobalOnly), bucket.empty() ? "" : bucket);
    EXPECT_TRUE(initializer.GetObjectStoreInfo().hasObjectStore);
    // Empties the metadata store between rows. Otherwise the next row would find the settings of
    // this one and its check for a fresh kelsum would fail.
    ResetKelsum();
  }
  // Refused before anything is written: the version's text and value.
  MakeNewKelsum(KelsumVersion::V6);
  MemFileSystemInitializer initializer(manager_, TestKelsumUuid());
  FileSystemInitParams params = RamParams();
  params["kelsumVersion"] = "abc";
  // The text comes from std::stoi, which finds no leading digit in "abc"; its standard exception
  // reaches the caller unchanged.
  EXPECT_EQ(ThrownBy<std::invalid_argument>([&] { initializer.Initialize(session_, params); }).message, "stoi");
  // 70000 fits an int but not the 16-bit version: 70000 - 65536 = 4464, the number named in the
  // message.
  params["kelsumVersion"] = "70000";
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { initializer.Initialize(session_, params); }).message,
            "Invalid kelsum version 4464");
  EXPECT_FALSE(initializer.GetObjectStoreInfo().hasObjectStore);
}

}  // namespace
}  // namespace config_test

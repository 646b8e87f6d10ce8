// The Azure initialiser on the Blob emulator: the container of a new kelsum
// made and checked, the checks of the parameters made before anything is,
// the pair of a changed kelsum tried in its container, with failures
// injected into the real store through its debug points.
#include "KelsumInit/AzureFileSystemInitializer.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "ConfigManager/Settings/SettingExceptions.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "ObjectStore/AzureStore/AzureStore.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "AzuritePeer.h"
#include "ResumableTestSupport.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/ArmedDebugPoints.h"
#include "unit/KelsumInit/InitFlowFixture.h"
#include "unit/KelsumInit/StoreKeys.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Mode = FileSystemInitializer::InitializerMode;

// The text a failed container check gives under Mode::Initialize. Under Mode::Reconfigure the same
// exception type names the failed operation instead, such as "Operation GetObject failed!", so
// this constant does not fit the tests of a changed kelsum.
constexpr const char* kInvalid = "Invalid object store credentials or insufficient privileges";
// The endpoint value as it is given and stored. The address and key that reach the running
// emulator come separately, through the connection string of Emulator().
constexpr const char* kEmulator = "UseDevelopmentStorage=true";
// Of the form of an account key, but not the emulator's.
constexpr const char* kWrongKey =
    "bm90IHRoZSBhY2NvdW50IGtleSBvZiB0aGUgZW11bGF0b3IsIGJ1dCBvbmUgb2YgdGhlIHNhbWUgZm9ybSEhIQ==";

// Tests check that a container is absent or empty, so a name must not come up twice. The process
// id separates test processes that share an emulator and the counter separates calls within one:
// the third call in process 4711 gives "azinit-4711-3".
std::string NewContainer() {
  static std::atomic<int> next{0};
  return "azinit-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

/// What a new kelsum on the emulator is initialised with.
FileSystemInitParams NewKelsumParams(const std::string& container) {
  // A complete, valid set: the refusal tests start from it and spoil one thing. It names no
  // kelsumVersion, and the tests that prepare it unchanged expect V10, the version their client
  // was made with.
  return {{"encryptionMode", "encrypted"}, {"objectStore", "azure"},  {"endpoint", kEmulator},
          {"protocol", "https"},           {"bucketName", container}, {"accessKeyId", AzuritePeer::kAccount},
          {"secretKey", AzuritePeer::kKey}};
}

/// The type and message of what `call` throws, for a table of refusals.
using Refusal = std::function<Thrown(const std::function<void()>&)>;
// Makes a value out of an exception type. ThrownBy needs the type at compile time, so without this
// a table could not hold rows that expect different exceptions.
template <typename E>
Refusal Expect() {
  return [](const std::function<void()>& call) { return ThrownBy<E>(call); };
}

/// The emulator, a store of its own on it to look with, and the logs at
/// their finest; the kelsum's client is the suites' to make.
class AzureInitFixture : public InitFlowFixture {
 protected:
  // The ASSERT ends only this function, not the test's set-up as a whole. An override that calls
  // it has to ask HasFatalFailure() before it goes on.
  void SetUp() override {
    ASSERT_TRUE(azurite_.Ready()) << azurite_.Error();
    // A Poco logger takes its level from its parent at the moment it is created. One that already
    // exists does not follow a later change of the root, so the initialiser's logger is set by
    // name too.
    for (const char* name : {"", "AzureFileSystemInitializer"}) {
      Poco::Logger::get(name).setLevel(Poco::Message::PRIO_TRACE);
    }
    // It runs under its own name, so TemporaryStoreRuns(), which looks for "TemporaryObjectStore",
    // does not take it for a store left behind. Debug points belong to the process and not to one
    // store, so this store also meets a failure that is still armed for the operation it calls.
    checker_ =
        system_.CreateActorOf(system_.GetDispatcher(), "Checker",
                              MakeAzureStoreBuilder(true, ObjectStoreProviderConfig{ObjectStoreConnectionParams{}},
                                                    false, false, Emulator()));
  }
  // Poco's loggers outlive the test, so without this the trace level would carry over to the tests
  // that run later in the process.
  void TearDown() override { Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION); }

  /// The emulator's connection string, signed with `key`.
  std::string Emulator(const std::string& key = AzuritePeer::kKey) const {
    return AzuritePeer::ConnectionString(azurite_.BlobEndpoint(), key);
  }
  /// An initialiser whose emulator store signs with `key`.
  AzureFileSystemInitializer Initializer(const std::string& key = AzuritePeer::kKey) {
    // The key here signs the calls to the emulator, while the pair in the parameters is only data
    // to be checked for form and stored. Hence a test can offer kWrongKey as a new pair and see
    // its check pass, and has to pass kWrongKey here to see the store refuse it.
    return AzureFileSystemInitializer(&system_, manager_, TestKelsumUuid(), Emulator(key));
  }

  bool Exists(const std::string& container) {
    return CallExternal(0, checker_, &ObjectStore::BucketExists, container, std::string());
  }
  std::vector<std::string> Blobs(const std::string& container) { return StoreKeys(checker_, container); }
  /// No preparation leaves its store behind.
  bool TemporaryStoreRuns() { return system_.GetActorRef("TemporaryObjectStore") != nullptr; }

  /// Neither account key, nor the signature of a shared-access token.
  static void ExpectNoKey(const std::string& text) {
    // The wrong key is searched for as well, because tests both sign with it and store it as a
    // kelsum's new pair, and either way could bring it into the log.
    for (const char* key : {AzuritePeer::kKey, kWrongKey, "sig="}) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr(key)));
    }
  }

  /// An Azure kelsum on the emulator with `container` made and the
  /// emulator's pair stored.
  void ConfigureKelsum(const std::string& container) {
    // Brings the configuration to where an initialisation would leave it without running one, so
    // that the tests of a changed kelsum start from a known pair and an existing, empty container.
    CallExternal(0, checker_, &ObjectStore::CreateBucket, container, std::string());
    FileSystemInitHelper::ApplyInitParams(manager_,
                                          {{"objectStore", "azure"},
                                           {"endpoint", kEmulator},
                                           {"protocol", "https"},
                                           {"provider", "Azure"},
                                           {"bucketName", container},
                                           {"kelsumVersion", "10"},
                                           {"accessKeyId", AzuritePeer::kAccount},
                                           {"secretKey", AzuritePeer::kKey}},
                                          KelsumVersion::V10, {});
  }
  // A half that is not stored stays empty in the result. A comparison with a full pair therefore
  // also fails when only one of the two settings was written.
  ObjectStoreCredentials Stored() {
    ObjectStoreCredentials pair;
    Config::Setting setting;
    if (FileSystemInitHelper::TryGetStoredSetting(manager_, "KelsumConfig", "accessKeyId", setting)) {
      pair.accessKeyId = setting.GetStringValue();
    }
    if (FileSystemInitHelper::TryGetStoredSetting(manager_, "KelsumConfig", "secretKey", setting)) {
      pair.secretKey = setting.GetStringValue();
    }
    return pair;
  }

  AzuritePeer azurite_;
  ActorRef checker_;
};

/// On an initialised client's configuration.
class AzureFileSystemInitializerTest : public AzureInitFixture {
 protected:
  // A fatal failure in the base's SetUp returns here as usual. Without the check the client would
  // be made although the emulator is not ready, and the real reason would be buried under later
  // errors.
  void SetUp() override {
    AzureInitFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    MakeClient(KelsumVersion::V10);
    // Drops what making the client logged, so that the tests search only the lines of their own
    // calls.
    log_.Take();
  }
};

TEST_F(AzureFileSystemInitializerTest, NewKelsumGetsItsContainerMadeCheckedAndNamedInThePreparedParameters) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listing required" : "listing not required");
    // The flag goes into the stored configuration and not into the parameters of the preparation,
    // so this also shows that the initialiser reads it through the manager. Each round sets it
    // explicitly, since the second would otherwise inherit the first one's value.
    FileSystemInitHelper::ApplyInitParams(manager_, {{"listBucketPermissionRequired", listed ? "1" : "0"}},
                                          KelsumVersion::V10, {});
    const std::string container = NewContainer();
    FileSystemInitParams params = NewKelsumParams(container);
    params["region"] = "westeurope";
    params["storageClass"] = "standard";
    params["objectPrefix"] = "kelsums/one";
    // PrepareParams returns a changed copy. This one is kept to show below that the caller's map
    // stays as it was.
    const FileSystemInitParams given = params;

    AzureFileSystemInitializer initializer = Initializer();
    AzureFileSystemInitializer::PreparedParams prepared;
    {
      // A listing that would fail matters only where listing is required.
      ArmedPoints armed;
      if (!listed) {
        // With the point armed, a preparation that depended on listing would throw. The scope
        // closes before Blobs() is called, because its listing through checker_ would otherwise
        // meet a failure that is still armed.
        armed.Fail("ObjectStore.ListObjects");
      }
      prepared = initializer.PrepareParams(params, Mode::Initialize);
    }
    EXPECT_EQ(params, given);
    EXPECT_EQ(prepared.version, KelsumVersion::V10);
    // The region and the storage class are dropped from what is handed on to be stored, while the
    // object prefix and the rest pass through unchanged.
    FileSystemInitParams expected = given;
    expected.erase("region");
    expected.erase("storageClass");
    EXPECT_EQ(prepared.params, expected);
    EXPECT_TRUE(Exists(container));
    EXPECT_THAT(Blobs(container), ElementsAre());  // the test object is gone
    EXPECT_FALSE(TemporaryStoreRuns());
    std::string text = TakeLog();
    EXPECT_THAT(text, HasSubstr("Using emulated Azure blob storage!"));
    EXPECT_THAT(text, HasSubstr("Created bucket with name: " + container));
    ExpectNoKey(text);

    // A second kelsum in the same container uses it.
    EXPECT_EQ(initializer.PrepareParams(params, Mode::Initialize).params.at("bucketName"), container);
    text = TakeLog();
    EXPECT_THAT(text, HasSubstr("Using bucket with name: " + container));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Created bucket")));
  }

  // Without a name the store makes one of the kelsum's name and id.
  FileSystemInitParams unnamed = NewKelsumParams("");
  unnamed.erase("bucketName");
  unnamed["fileSystemName"] = "Team Files";
  // The expected name is asked of the store itself, with the same name and id the initialiser has,
  // so the test does not repeat the rule by which names are built.
  const std::string built = CallExternal(0, checker_, &ObjectStore::ConstructBucketName, std::string("Team Files"),
                                         boost::uuids::to_string(TestKelsumUuid()));
  EXPECT_EQ(Initializer().PrepareParams(unnamed, Mode::Initialize).params.at("bucketName"), built);
  EXPECT_TRUE(Exists(built));
}

// The manager runs on its caller's thread or inside the caller's resumable
// actor: there each store call is awaited, and the temporary store is still
// stopped before the preparation returns.
TEST_F(AzureFileSystemInitializerTest, PreparationInsideAResumableActorAwaitsTheStoreAndStopsIt) {
  const ActorRef caller =
      system_.CreateActorOf(system_.GetDispatcher(), "InitCaller", resumable_test::BuildResumable());
  const AzureFileSystemInitializer initializer = Initializer();
  const std::string container = NewContainer();
  // The promise is shared because the function handed to the actor may have to be copyable, and a
  // promise can only be moved. The shared pointer also keeps it alive for whichever side finishes
  // last.
  auto done = std::make_shared<std::promise<AzureFileSystemInitializer::PreparedParams>>();
  std::future<AzureFileSystemInitializer::PreparedParams> result = done->get_future();
  resumable_test::RunIn(caller, [&initializer, container, done](resumable_test::ResumableTestActor&) {
    try {
      done->set_value(initializer.PrepareParams(NewKelsumParams(container), Mode::Initialize));
    } catch (...) {
      // An exception has to travel through the promise to reach the test's thread, where
      // result.get() throws it again. Left to escape, it would end in the actor and the test would
      // not see the preparation's own error.
      done->set_exception(std::current_exception());
    }
  });
  EXPECT_EQ(result.get().params.at("bucketName"), container);
  // The value is set before the function returns, so the actor may still be busy when get() comes
  // back. It is stopped here, while the initializer it refers to still exists.
  system_.StopActor(caller, test_support::kDeadline);
  EXPECT_TRUE(Exists(container));
  EXPECT_THAT(Blobs(container), ElementsAre());
  EXPECT_FALSE(TemporaryStoreRuns());
}

// The pair in the parameters is the right one; only the signature of the calls is wrong. The
// refusal thus comes from the store's answer and not from a check of the parameters.
TEST_F(AzureFileSystemInitializerTest, WrongAccountKeyIsRefusedAndMakesNoContainer) {
  const std::string container = NewContainer();
  const auto refused = ThrownBy<ObjectStoreAuthException>(
      [&] { Initializer(kWrongKey).PrepareParams(NewKelsumParams(container), Mode::Initialize); });
  EXPECT_TRUE(refused.wrapped);
  EXPECT_EQ(refused.message, kInvalid);
  EXPECT_FALSE(Exists(container));
  EXPECT_FALSE(TemporaryStoreRuns());
  const std::string text = TakeLog();
  // The exception carries just the general text, and the log names the operation. That it is
  // BucketExists shows that the preparation looks for the container before it tries to make one,
  // and stops at the first refusal.
  EXPECT_THAT(text, HasSubstr("Operation BucketExists failed! Reason: "));
  ExpectNoKey(text);
}

// Two questions decide whether the container goes: did this preparation make it, and is it empty.
// Made and empty is removed; found there is kept; made but still holding an object is kept too,
// since deleting a container deletes what is in it.
TEST_F(AzureFileSystemInitializerTest, FailedCheckRemovesOnlyAContainerItMadeThatHoldsNothingElse) {
  // Made here, the check failing at each of its steps: removed.
  for (const char* point :
       {"ObjectStore.PutObject", "ObjectStore.GetObject", "ObjectStore.ListObjects", "ObjectStore.HeadObject"}) {
    SCOPED_TRACE(point);
    const std::string container = NewContainer();
    {
      ArmedPoints armed;
      // One pass fails, so the clean-up that follows meets a store that answers again. The last
      // case arms DeleteObject as well, to make the clean-up itself fail.
      armed.Fail(point);
      EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] {
                  Initializer().PrepareParams(NewKelsumParams(container), Mode::Initialize);
                }).message,
                kInvalid);
    }
    EXPECT_FALSE(Exists(container));
    EXPECT_FALSE(TemporaryStoreRuns());
    const std::string text = TakeLog();
    EXPECT_THAT(text, HasSubstr("Deleted bucket with name: " + container));
    // "ObjectStore." has 12 characters, so "ObjectStore.PutObject" becomes "PutObject" and the
    // line looked for starts with "Operation PutObject failed!". A point with another prefix would
    // need another offset.
    EXPECT_THAT(text, HasSubstr("Operation " + std::string(point).substr(12) + " failed! Reason: "));
  }

  // There before, with someone's blob: kept with it.
  {
    const std::string container = NewContainer();
    CallExternal(0, checker_, &ObjectStore::CreateBucket, container, std::string());
    const std::string data = "someone's block";
    CallExternal(0, checker_, &ObjectStore::PutObject, container, std::string("block"),
                 MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::NoRetry);
    {
      ArmedPoints armed;
      armed.Fail("ObjectStore.HeadObject");
      EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] {
                  Initializer().PrepareParams(NewKelsumParams(container), Mode::Initialize);
                }).message,
                kInvalid);
    }
    // The test object is gone although the check failed: the last case shows that it is already in
    // the container when HeadObject runs, so the preparation removed it and left the other blob
    // alone.
    EXPECT_THAT(Blobs(container), ElementsAre("block"));
    EXPECT_THAT(TakeLog(), ::testing::Not(HasSubstr("Deleted bucket")));
  }

  // Made here, but holding the test object it could not remove: kept.
  {
    const std::string container = NewContainer();
    FileSystemInitParams params = NewKelsumParams(container);
    // Gives the test object a recognisable key. It is written below the kelsum's prefix, so the
    // one left behind starts with "p/".
    params["objectPrefix"] = "p";
    {
      ArmedPoints armed;
      armed.Fail("ObjectStore.HeadObject");
      armed.Fail("ObjectStore.DeleteObject");
      EXPECT_EQ(
          ThrownBy<ObjectStoreAuthException>([&] { Initializer().PrepareParams(params, Mode::Initialize); }).message,
          kInvalid);
    }
    EXPECT_THAT(Blobs(container), ElementsAre(::testing::StartsWith("p/")));
    const std::string text = TakeLog();
    EXPECT_THAT(text, HasSubstr("Keeping bucket with name: " + container));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Deleted bucket")));
  }
}

TEST_F(AzureFileSystemInitializerTest, ParametersAreCheckedBeforeAnyContainerIsMade) {
  struct Case {
    const char* name;
    // Applied to a complete set of parameters, so that the refusal can be put down to this change
    // alone.
    std::function<void(FileSystemInitParams&)> change;
    Refusal expect;
    const char* message;
  };
  // The block size passes two checks in turn. Azure's limit comes first and reads the value with
  // std::stoi, whose own exceptions come through: "big" has no digits, and 4294967296 is 2^32,
  // beyond an int. What gets past it, such as "64k" read as 64, is then refused by the setting's
  // stricter check.
  const std::vector<Case> cases = {
      {"no encryption", [](FileSystemInitParams& p) { p.erase("encryptionMode"); },
       Expect<InvalidArgumentException>(), "Encryption is required for all kelsum versions"},
      {"version 2", [](FileSystemInitParams& p) { p["kelsumVersion"] = "2"; }, Expect<InvalidArgumentException>(),
       "Invalid kelsum version 2"},
      {"block too large", [](FileSystemInitParams& p) { p["blockSize"] = "262144"; },
       Expect<InvalidArgumentException>(), "Block size too large for Azure kelsum!"},
      {"block size no number", [](FileSystemInitParams& p) { p["blockSize"] = "big"; },
       Expect<std::invalid_argument>(), "stoi"},
      {"block size beyond 32 bits", [](FileSystemInitParams& p) { p["blockSize"] = "4294967296"; },
       Expect<std::out_of_range>(), "stoi"},
      {"negative block size", [](FileSystemInitParams& p) { p["blockSize"] = "-2"; },
       Expect<InvalidArgumentException>(), "Block size too large for Azure kelsum!"},
      // Azure's own check takes the leading number; the setting does not.
      {"block size with a tail", [](FileSystemInitParams& p) { p["blockSize"] = "64k"; },
       Expect<SettingValidationFailedException>(), "Invalid value! Numeric conversion failed for '64k'."},
      {"block size of minus one", [](FileSystemInitParams& p) { p["blockSize"] = "-1"; },
       Expect<SettingValidationFailedException>(), "Invalid value! Negative values are not supported."},
      {"a flag no number", [](FileSystemInitParams& p) { p["listBucketPermissionRequired"] = "yes"; },
       Expect<SettingValidationFailedException>(), "Numeric conversion failed for 'yes'"},
      {"empty endpoint", [](FileSystemInitParams& p) { p["endpoint"] = ""; }, Expect<InternalErrorException>(),
       "Missing endpoint parameter for Azure initialization"},
      {"suffix without protocol",
       [](FileSystemInitParams& p) {
         // Both changes are needed. With the emulator's endpoint a missing protocol is accepted,
         // as the bare parameters further down show; with a suffix it is required.
         p["endpoint"] = "core.windows.net";
         p.erase("protocol");
       },
       Expect<InternalErrorException>(), "Missing required parameter for Azure initialization"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string container = NewContainer();
    FileSystemInitParams params = NewKelsumParams(container);
    entry.change(params);
    const Thrown thrown = entry.expect([&] { Initializer().PrepareParams(params, Mode::Initialize); });
    EXPECT_THAT(thrown.message, HasSubstr(entry.message));
    // The name is new in each round, so a container found here could only have been made by the
    // refused preparation.
    EXPECT_FALSE(Exists(container));
    EXPECT_FALSE(TemporaryStoreRuns());
  }

  // The largest block passes; the version is checked by itself too.
  FileSystemInitParams largest = NewKelsumParams(NewContainer());
  // One below the refused 262144. The setting counts in units of 1024 bytes, as 1024 read back as
  // 1024 * 1024 shows in a later test, so the limit lies at 256 MiB and is itself excluded.
  largest["blockSize"] = "262143";
  EXPECT_EQ(Initializer().PrepareParams(largest, Mode::Initialize).params.at("blockSize"), "262143");
  // The emulator needs neither protocol nor pair: its own are used.
  FileSystemInitParams bare = NewKelsumParams(NewContainer());
  for (const char* name : {"protocol", "accessKeyId", "secretKey"}) {
    bare.erase(name);
  }
  EXPECT_TRUE(Exists(Initializer().PrepareParams(bare, Mode::Initialize).params.at("bucketName")));
  const AzureFileSystemInitializer initializer = Initializer();
  // The text differs from the "Invalid kelsum version 2" of the table above, so in a full
  // preparation another check refuses the version before this one is reached. Called directly, it
  // holds for a new kelsum and lets an existing one of version 2 be changed.
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
              initializer.ValidateKelsumVersion(KelsumVersion(2), Mode::Initialize);
            }).message,
            "Invalid kelsum version: Azure support requires kelsum version 3 or above");
  EXPECT_NO_THROW(initializer.ValidateKelsumVersion(KelsumVersion(3), Mode::Initialize));
  EXPECT_NO_THROW(initializer.ValidateKelsumVersion(KelsumVersion(2), Mode::Reconfigure));

  // A changed kelsum's block size and endpoint are not looked at; a new
  // one's missing endpoint is the public suffix, an empty one stays empty.
  struct Endpoint {
    FileSystemInitParams params;
    Mode mode;
    FileSystemInitParams expected;
  };
  for (const Endpoint& entry : std::vector<Endpoint>{
           {{{"blockSize", "262144"}}, Mode::Reconfigure, {{"blockSize", "262144"}}},
           {{}, Mode::Initialize, {{"endpoint", "core.windows.net"}}},
           {{{"endpoint", ""}}, Mode::Initialize, {{"endpoint", ""}}},
       }) {
    // The call edits the map it is given a pointer to, and the table's entry is const, so it works
    // on a copy.
    FileSystemInitParams params = entry.params;
    initializer.ValidateAzureParameters(&params, entry.mode);
    EXPECT_EQ(params, entry.expected);
  }
}

TEST_F(AzureFileSystemInitializerTest, TheStoreOfASuffixTakesThePairAndOnlyPlainHttpTurnsTlsOff) {
  const AzureFileSystemInitializer initializer = Initializer();
  // The comparison is exact: "HTTP" and "tcp" both end up as https, so a misspelt or unknown
  // protocol leaves TLS on.
  for (const auto& [protocol, expected] : std::vector<std::pair<std::string, std::string>>{
           {"http", "http"}, {"https", "https"}, {"HTTP", "https"}, {"tcp", "https"}}) {
    SCOPED_TRACE(protocol);
    const ActorRef store = initializer.CreateAzureStore({{"endpoint", "core.windows.net"},
                                                         {"protocol", protocol},
                                                         {"accessKeyId", "account"},
                                                         {"secretKey", kWrongKey}});
    const ObjectStoreConnectionParams params = CallExternal(0, store, &ObjectStoreConfig::GetConnectionParams);
    // CreateAzureStore hands the running actor to its caller, who has to stop it. The connection
    // parameters were returned by value, so they can still be read afterwards.
    system_.StopActor(store, test_support::kDeadline);
    const auto value = [&params](const std::string& name) {
      for (const auto& [key, text] : params) {
        if (key == name) {
          return text;
        }
      }
      // A marker rather than an empty string, so that a parameter that is absent can be told from
      // one that is present but empty.
      return std::string("(none)");
    };
    EXPECT_EQ(value("protocol"), expected);
    EXPECT_EQ(value("endpoint"), "core.windows.net");
    EXPECT_EQ(value("accessKeyId"), "account");
    EXPECT_EQ(value("secretKey"), kWrongKey);
    const std::string text = TakeLog();
    // The log gives the protocol as it was asked for and not the one in effect: for "tcp" the line
    // says "via tcp" although the store uses https.
    EXPECT_THAT(
        text, HasSubstr("Connecting to Azure blob storage via " + protocol + "; endpoint suffix: core.windows.net"));
    ExpectNoKey(text);
  }
}

TEST_F(AzureFileSystemInitializerTest, ChangedKelsumTriesThePairInItsContainerBeforeStoringIt) {
  const std::string container = NewContainer();
  ConfigureKelsum(container);
  // Read after the kelsum is configured, so that the later checks count from here and do not
  // depend on how far the set-up moved the sequence.
  const uint64_t sequence = FileSystemInitHelper::GetReconfigureSequence(manager_);
  const ObjectStoreCredentials newPair{"account-two", kWrongKey};
  const FileSystemInitParams base = {{"workspaceAccessToken", "token"}, {"bucketName", container}};
  const AzureFileSystemInitializer initializer = Initializer();

  // Refused before any store call: no proof of the caller, a half pair, no
  // container named.
  struct Case {
    const char* name;
    FileSystemInitParams params;
    Refusal expect;
    const char* message;
  };
  // A preparation in this mode stores the pair itself, so everything that can be refused has to be
  // refused before that. The last row shows it for an unrelated setting: a bad block size found
  // later would leave the new pair stored with the rest unchanged.
  for (const Case& entry : std::vector<Case>{
           {"no token",
            {{"bucketName", container}, {"accessKeyId", "a"}, {"secretKey", "b"}},
            Expect<InvalidArgumentException>(),
            "Workspace token is missing or invalid."},
           {"half a pair",
            {{"workspaceAccessToken", "t"}, {"bucketName", container}, {"accessKeyId", "a"}},
            Expect<InvalidArgumentException>(),
            "Both accessKeyId and secretKey parameters must be provided!"},
           {"no container",
            {{"workspaceAccessToken", "t"}, {"accessKeyId", "a"}, {"secretKey", "b"}},
            Expect<std::out_of_range>(),
            "map::at"},
           {"a value its setting refuses",
            {{"workspaceAccessToken", "t"},
             {"bucketName", container},
             {"accessKeyId", "a"},
             {"secretKey", "b"},
             {"blockSize", "many"}},
            Expect<SettingValidationFailedException>(),
            "Invalid value! Numeric conversion failed for 'many'."},
       }) {
    SCOPED_TRACE(entry.name);
    EXPECT_THAT(entry.expect([&] { initializer.PrepareParams(entry.params, Mode::Reconfigure); }).message,
                HasSubstr(entry.message));
    EXPECT_EQ(Stored(), (ObjectStoreCredentials{AzuritePeer::kAccount, AzuritePeer::kKey}));
    EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);
    EXPECT_FALSE(TemporaryStoreRuns());
  }

  // Without a session to prove the caller an administrator, nothing is
  // tried or stored.
  {
    FileSystemInitParams params = base;
    PutClientCredentials(newPair, params);
    AzureFileSystemInitializer changer = Initializer();
    TakeLog();
    EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] {
                  changer.ChangeParams(params, ActorRef(), KelsumVersion::V10);
                }).thrown);
    EXPECT_EQ(Stored(), (ObjectStoreCredentials{AzuritePeer::kAccount, AzuritePeer::kKey}));
    EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);
    // TemporaryStoreRuns() would show only that no store is left. The log at trace level, without
    // the store's name in it, shows that none was started.
    EXPECT_THAT(TakeLog(), ::testing::Not(HasSubstr("TemporaryObjectStore")));
  }

  // A failed check stores nothing.
  {
    FileSystemInitParams params = base;
    PutClientCredentials(newPair, params);
    ArmedPoints armed;
    armed.Fail("ObjectStore.GetObject");
    EXPECT_EQ(
        ThrownBy<ObjectStoreAuthException>([&] { initializer.PrepareParams(params, Mode::Reconfigure); }).message,
        "Operation GetObject failed!");
    EXPECT_EQ(Stored(), (ObjectStoreCredentials{AzuritePeer::kAccount, AzuritePeer::kKey}));
    EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);
    EXPECT_TRUE(Exists(container));
  }

  // Without a pair the stored one is checked and kept.
  AzureFileSystemInitializer::PreparedParams prepared = initializer.PrepareParams(base, Mode::Reconfigure);
  // The workspace token is still in the result, so the preparation does not take it out; whoever
  // uses the prepared parameters receives it too.
  EXPECT_EQ(prepared.params, base);
  EXPECT_EQ(prepared.version, KelsumVersion::V10);
  EXPECT_EQ(Stored(), (ObjectStoreCredentials{AzuritePeer::kAccount, AzuritePeer::kKey}));
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);

  // A pair that passes is stored with the next sequence, then the rest.
  FileSystemInitParams params = base;
  PutClientCredentials(newPair, params);
  params["region"] = "westeurope";
  params["endpoint"] = kEmulator;
  params["protocol"] = "https";
  prepared = initializer.PrepareParams(params, Mode::Reconfigure);
  EXPECT_EQ(Stored(), newPair);
  // The pair is written by the preparation and the other settings by the Reconfigure call below,
  // each raising the sequence by one. Between the two the kelsum already has its new pair but
  // still its old options.
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence + 1);
  EXPECT_EQ(prepared.params.count("region"), 0u);
  EXPECT_EQ(prepared.params.at("bucketName"), container);
  EXPECT_THAT(Blobs(container), ElementsAre());
  FileSystemInitHelper::Reconfigure(manager_, prepared.version, prepared.params);
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence + 2);
  const FileSystemInitInfo info = initializer.GetObjectStoreInfo();
  EXPECT_EQ(info.bucketName, container);
  EXPECT_EQ(info.endpoint, kEmulator);
  EXPECT_EQ(info.region, "");
  ExpectNoKey(TakeLog());
}

TEST_F(AzureFileSystemInitializerTest, DescribesTheStoreAsAzureAndHasNoRekeying) {
  ConfigureKelsum(NewContainer());
  // Stores a provider that contradicts the initialiser, to show that the description names Azure
  // whatever the setting says. The block size of 1024 comes back in bytes, as 1048576.
  FileSystemInitHelper::ApplyInitParams(manager_, {{"provider", "aws"}, {"blockSize", "1024"}}, KelsumVersion::V10,
                                        {});
  AzureFileSystemInitializer initializer = Initializer();
  const FileSystemInitInfo info = initializer.GetObjectStoreInfo();
  EXPECT_EQ(info.provider, "Azure");
  EXPECT_EQ(info.objectStore, "azure");
  EXPECT_EQ(info.protocol, "https");
  EXPECT_EQ(info.blockSize, 1024u * 1024);
  EXPECT_TRUE(info.hasObjectStore);
  // An empty pair and the valid one get the same answer, so the refusal does not depend on what is
  // passed in.
  for (const ObjectStoreCredentials& pair :
       {ObjectStoreCredentials{}, ObjectStoreCredentials{AzuritePeer::kAccount, AzuritePeer::kKey}}) {
    EXPECT_EQ(ThrownBy<NotImplementedException>([&] { initializer.ValidateObjectStoreCredentials(pair); }).message,
              "This operation is not implemented.");
    EXPECT_EQ(ThrownBy<NotImplementedException>([&] { initializer.StoreObjectStoreCredentials(pair); }).message,
              "This operation is not implemented.");
  }
  EXPECT_FALSE(TemporaryStoreRuns());
}

/// A kelsum of format 6 being initialised: its client's configuration
/// manager before any login and its user session.
class AzureKelsumInitTest : public AzureInitFixture {
 protected:
  void SetUp() override {
    AzureInitFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    MakeNewKelsum(KelsumVersion::V6);
    log_.Take();
  }

  // This is also a text to search for: the log and the bytes of the store must not contain it, so
  // it should be nothing that could turn up there for another reason.
  static constexpr const char* kRootPassword = "Azure-Kelsum-Of-The-Tests-61";

  FileSystemInitParams InitParams(const std::string& container) const {
    FileSystemInitParams params = NewKelsumParams(container);
    params["password"] = kRootPassword;
    params["kelsumVersion"] = "6";
    // The region and the storage class mean nothing to an Azure kelsum here; they are given so
    // that the tests can see them left out of the stored settings.
    params["region"] = "westeurope";
    params["storageClass"] = "standard";
    return params;
  }
  bool IsStored(const std::string& target, const std::string& name) {
    Config::Setting setting;
    return FileSystemInitHelper::TryGetStoredSetting(manager_, target, name, setting);
  }
};

TEST_F(AzureKelsumInitTest, ThroughTheManagerANewKelsumLandsInItsContainerAndASecondClientReachesIt) {
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion(0), Emulator());
  EXPECT_FALSE(manager.GetInfo().hasObjectStore);
  const std::string container = NewContainer();
  ASSERT_NE(manager.Init(session_, InitParams(container)), nullptr);

  const FileSystemInitInfo info = manager.GetInfo();
  EXPECT_TRUE(info.hasObjectStore);
  EXPECT_EQ(info.objectStore, "azure");
  EXPECT_EQ(info.provider, "Azure");
  EXPECT_EQ(info.bucketName, container);
  EXPECT_EQ(info.endpoint, kEmulator);
  EXPECT_EQ(info.protocol, "https");
  EXPECT_EQ(info.kelsumVersion, KelsumVersion::V6);
  EXPECT_EQ(Stored(), (ObjectStoreCredentials{AzuritePeer::kAccount, AzuritePeer::kKey}));
  // Asks for the settings themselves. An empty region in GetInfo() would not tell a setting that
  // was not written from one written empty.
  EXPECT_FALSE(IsStored("KelsumConfig", "region"));
  EXPECT_FALSE(IsStored("KelsumConfig", "storageClass"));
  EXPECT_TRUE(Exists(container));
  EXPECT_THAT(Blobs(container), ElementsAre());
  EXPECT_FALSE(TemporaryStoreRuns());

  // The root login works, and a second client builds the kelsum's store
  // from the stored settings alone.
  LogIn("root", kRootPassword);
  ObjectStoreBuilderParams builderParams;
  builderParams.actorSystem = &system_;
  builderParams.actorName = "SecondClientStore";
  builderParams.configManager = manager_;
  // The stored endpoint is just the emulator's general name, so the address of the running one has
  // to be supplied here, as it is for the initialiser.
  builderParams.azureDevelopmentStorage = Emulator();
  const ActorRef second = ObjectStoreBuilder(std::move(builderParams))
                              .BuildWithClientCredentials({2, 2}, ObjectStoreAccess::Full, std::nullopt);
  const std::string data = "a block of the kelsum";
  CallExternal(0, second, &ObjectStore::PutObject, container, std::string("blocks/1"),
               MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::NoRetry);
  system_.StopActor(second, test_support::kDeadline);
  // Read through checker_, a different store, so the block really reached the container that the
  // stored settings name and is not merely remembered by the client that wrote it.
  EXPECT_THAT(Blobs(container), ElementsAre("blocks/1"));

  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Initializing kelsum with Azure blob object store..."));
  EXPECT_THAT(text, HasSubstr("Initialization completed!"));
  ExpectNoKey(text);
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kRootPassword)));
  // Stored() returned the key above, so it is kept, yet neither it nor the password may appear as
  // plain text in the raw bytes of the configuration's store.
  for (const char* secret : {AzuritePeer::kKey, kRootPassword}) {
    EXPECT_THAT(StoreBytes(), ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_EQ(ThrownBy<InitException>([&] { manager.Init(session_, InitParams(NewContainer())); }).message,
            "Cannot initialize the kelsum: it's already initialized");
}

TEST_F(AzureKelsumInitTest, ThroughTheManagerTheAdministratorChangesThePairAfterItsCheck) {
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V6, Emulator());
  const std::string container = NewContainer();
  manager.Init(session_, InitParams(container));
  const uint64_t sequence = FileSystemInitHelper::GetReconfigureSequence(manager_);
  const ObjectStoreCredentials oldPair{AzuritePeer::kAccount, AzuritePeer::kKey};
  const ObjectStoreCredentials newPair{"account-two", kWrongKey};
  // No container, endpoint or protocol is given. The initialiser called directly fails without a
  // container name, so the manager has to fill these in from the kelsum's own settings first. The
  // password takes the place of the token as the caller's proof.
  FileSystemInitParams change = {{"password", kRootPassword}, {"region", "westeurope"}};
  PutClientCredentials(newPair, change);
  FileSystemInitParams wrongProof = change;
  wrongProof["password"] = "Not-The-Password-Of-It-1";

  // Refused before any store is made: nobody logged in, a wrong proof.
  struct Case {
    const char* name;
    const FileSystemInitParams* params;
  };
  for (const Case& entry : {Case{"nobody logged in", &change}, Case{"wrong password", &wrongProof}}) {
    SCOPED_TRACE(entry.name);
    // The order of the rows matters: the first needs a session without a login, and the login made
    // for the second stays in force for the rest of the test.
    if (entry.params == &wrongProof) {
      LogIn("root", kRootPassword);
    }
    log_.Take();
    EXPECT_ANY_THROW(manager.ChangeParams(*entry.params, session_));
    EXPECT_EQ(Stored(), oldPair);
    EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);
    const std::string text = TakeLog();
    EXPECT_THAT(text, HasSubstr("Change kelsum parameters failed: "));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("TemporaryObjectStore")));
  }

  // A pair whose check fails in the container: nothing written.
  {
    ArmedPoints armed;
    // The check of a changed pair writes to the container as well, so a pair without the right to
    // write is refused before it replaces the working one.
    armed.Fail("ObjectStore.PutObject");
    EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] { manager.ChangeParams(change, session_); }).message,
              "Operation PutObject failed!");
  }
  EXPECT_EQ(Stored(), oldPair);
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);

  // The pair is stored once its check passed, then the rest, with the store
  // options the kelsum has where the caller gave none.
  log_.Take();
  manager.ChangeParams(change, session_);
  EXPECT_EQ(Stored(), newPair);
  // One step for the pair, stored when its check passed, and one for the remaining settings, the
  // same two steps the initialiser's own test takes by hand.
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence + 2);
  const FileSystemInitInfo info = manager.GetInfo();
  EXPECT_EQ(info.bucketName, container);
  EXPECT_EQ(info.endpoint, kEmulator);
  EXPECT_EQ(info.protocol, "https");
  EXPECT_EQ(info.provider, "Azure");
  EXPECT_EQ(info.region, "");
  EXPECT_THAT(Blobs(container), ElementsAre());
  EXPECT_FALSE(TemporaryStoreRuns());
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Reconfiguring completed!"));
  ExpectNoKey(text);
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kRootPassword)));

  // Azure kelsums are not re-keyed remotely.
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] { manager.StoreObjectStoreCredentials(newPair); }).message,
            "This operation is not implemented.");
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] { manager.ValidateObjectStoreCredentials(newPair); }).message,
            "This operation is not implemented.");
}

}  // namespace
}  // namespace config_test

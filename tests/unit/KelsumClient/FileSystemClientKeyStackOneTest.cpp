// A kelsum of key stack 1 linked by the kelsum client against the hub for
// tests of that key stack: the kelsum's settings that one client stored and
// pushed reach a client linking with a new directory before its start reads
// any of them, since the key spaces the hub sends first hold them. Without
// that fetch the new client reads an empty store and calls the kelsum
// uninitialised.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "HubKeyStoreClient.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "HubClientSettings.h"
#include "MetaStore/Interface/SynchronizerControl.h"

namespace {

using namespace kelsum_client_test;

HubSetUp KeyStackOne() {
  HubSetUp setUp;
  setUp.keyStack = KeyStackV1;
  return setUp;
}

class KeyStackOneTest : public ClientFixture {
 protected:
  KeyStackOneTest() : ClientFixture(KeyStackOne()) {}

  /// A client of the same member with a directory of its own.
  std::unique_ptr<FileSystemClient> NewClient(const std::string& name) {
    return std::make_unique<FileSystemClient>(
        test_support::HubClientSettings(*peer_, dir_.Path() / name, link_.kelsumId, "Projects"));
  }

  /// Every record of `store`, by the text of its key.
  static std::map<std::string, std::pair<Tuple, Tuple>> Records(const ActorRef& store) {
    std::map<std::string, std::pair<Tuple, Tuple>> records;
    auto iterator = CallExternal(0, store, &TupleKeyStore::GetIterator, KeyRangeQuery(TupleRange(), kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      records[iterator->GetKey().ToString()] = {Tuple(iterator->GetKey()), Tuple(iterator->GetValue())};
    }
    return records;
  }

  static std::string Setting(FileSystemClient& client, const std::string& target, const std::string& name) {
    return CallExternal(0, client.GetComponents().configManager, &ConfigManagerBase::GetTargetSetting, target, name)
        .GetValueString();
  }
};

TEST_F(KeyStackOneTest, TheKelsumsSettingsReachANewClientBeforeItsStartReadsThem) {
  // The first client: uninitialised, its metadata side stays up; the
  // kelsum's settings are stored in its key store.
  StartRefused();
  ASSERT_EQ(CurrentKeyStackVersion().load(), KeyStackV1);
  const ActorRef store = client_->GetComponents().keyStore;
  const std::map<std::string, std::pair<Tuple, Tuple>> before = Records(store);
  CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("KelsumInit.kelsumVersion", uint32_t{3}),
                                   Config::Setting("KelsumConfig.objectStore", std::string("s3")),
                                   Config::Setting("KelsumConfig.bucketName", std::string("key-stack-one")),
                                   Config::Setting("KelsumConfig.provider", std::string("aws")),
                                   Config::Setting("KelsumConfig.region", std::string("us-east-1")),
                                   Config::Setting("KelsumConfig.endpoint", std::string("127.0.0.1:9")),
                                   Config::Setting("KelsumConfig.protocol", std::string("http"))});
  // What they added reaches the hub from a client of its own (this one
  // pushes only once its data side runs, which an uninitialised kelsum
  // does not let it).
  std::vector<std::pair<Tuple, Tuple>> added;
  for (const auto& [text, record] : Records(store)) {
    if (before.count(text) == 0) {
      added.push_back(record);
    }
  }
  ASSERT_FALSE(added.empty());
  client_->Stop();
  {
    TestHub::KeyStoreClient writer(*hub_, link_.kelsumId, 99, dir_.Path() / "writer");
    writer.PutValues(added);
    writer.Sync();
  }

  for (const char* name : {"second", "third"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<FileSystemClient> fresh = NewClient(name);
    // Whatever else the start meets, the kelsum is known to be initialised.
    try {
      fresh->Start(Credentials(), {});
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)).find("not initialized"), std::string::npos)
          << GetOriginalExceptionMessage(e);
    }
    ASSERT_NE(fresh->GetComponents().configManager, nullptr);
    EXPECT_EQ(Setting(*fresh, "KelsumConfig", "bucketName"), "key-stack-one");
    fresh->Stop();
  }
}

}  // namespace

// The HTTP store's external-files switch driven by the real configuration
// manager: the store registers as an observer of "FileSystem" at its start
// and follows every change of "ExternalFilesEnabled" made afterwards.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "ConfigManagerTestSupport.h"
#include "HttpStoreTestSupport.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "ThrownBy.h"

namespace {

using config_test::kBoth;

// Runs an HttpStore actor beside a configuration manager and watches whether reads are served or
// cancelled as the setting changes. The manager must exist first, because each store is handed a
// reference to it on creation.
class HttpStoreSettingsTest : public config_test::ManagerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(http_test::Peer().Started()) << "nginx did not start: run ./dev deps"; }

  // The setting starts at 0, so a new store begins with external files off.
  ActorRef MakeManagerWithSwitch() {
    ManagerSetup setup;
    setup.definitions.push_back(config_test::Definition(
        "FileSystem", "ExternalFilesEnabled", TupleElement(uint32_t{0}), config_test::Encryption::None, kBoth));
    return MakeManager(setup);
  }

  ActorRef MakeStore(const ActorRef& manager, const std::string& name) {
    // The manager is captured by value, so the factory does not depend on the caller's reference
    // staying alive.
    return system_.CreateActorOf(system_.GetDispatcher(), name, [manager] {
      return new HttpStore(ObjectStoreConcurrency{2, 2}, HttpClientParams{}, std::nullopt, manager);
    });
  }

  static std::string Read(const ActorRef& store) {
    std::vector<char> memory(16);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    // The call waits for the actor's result, so the local buffer outlives the read.
    const MemRange read = CallExternal(0, store, &HttpObjectStore::GetObject, http_test::Peer().Url("/object.bin"),
                                       std::optional<std::string>(), &buffer, uint64_t{0}, GetObjectOptions());
    return std::string(read.Data(), read.Size());
  }
};

TEST_F(HttpStoreSettingsTest, TheSwitchFollowsTheSettingFromTheStartOn) {
  const ActorRef manager = MakeManagerWithSwitch();
  const ActorRef store = MakeStore(manager, "HttpStoreDirect");
  // The server is up, so only the switch can cause this cancellation.
  ThrownBy<ObjectStoreOperationCancelledException>([&] { Read(store); });
  SetLocal({Config::Setting("FileSystem.ExternalFilesEnabled", uint32_t{1})});
  EXPECT_EQ(Read(store), http_test::ObjectBytes().substr(0, 16));
  // A store started now finds the switch on.
  const ActorRef later = MakeStore(manager, "HttpStoreCache");
  EXPECT_EQ(Read(later), http_test::ObjectBytes().substr(0, 16));
  // Only 1 switches the store on: a test for non-zero would wrongly let 2 through.
  SetLocal({Config::Setting("FileSystem.ExternalFilesEnabled", uint32_t{2})});
  // Both stores must follow, whether they began with the switch off or on.
  for (const ActorRef& each : {store, later}) {
    ThrownBy<ObjectStoreOperationCancelledException>([&] { Read(each); });
  }
}

}  // namespace

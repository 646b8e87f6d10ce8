// The status questions of a kelsum client that never started, and the
// addresses it gives the hub's services.
#include <memory>
#include <string>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "Client/Kelsum/FileSystemClient.h"
#include "Common/Exceptions.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

FileSystemClientSettings SettingsIn(const TempDir& dir, uint8_t remoteHub) {
  FileSystemClientSettings settings;
  settings.clientDir = dir.Path() / "client";
  settings.kelsumId = boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");
  settings.fileSystemName = "Projects";
  settings.remoteHub = remoteHub;
  settings.progressCallback = [](FileSystemClientBase::Stage, const std::string&) {};
  settings.startupGuardFactory = [](const boost::filesystem::path& directory, const V6::TelemetryRecords&) {
    return std::make_unique<KelsumStartupGuard>(directory);
  };
  return settings;
}

TEST(StatusTest, AClientThatNeverStartedAnswersFromWhatItHas) {
  TempDir dir;
  FileSystemClient client(SettingsIn(dir, 1));
  EXPECT_EQ(client.GetObjectStoreState(), kDeactivated);
  EXPECT_EQ(client.GetServiceState(), kDeactivated);
  EXPECT_TRUE(client.GetShares().empty());
  EXPECT_FALSE(client.IsAdmin());
  EXPECT_EQ(client.GetLoggedInUser(), nullptr);
  EXPECT_EQ(client.GetFileSystemAspects(), nullptr);
  EXPECT_EQ(client.GetFileSystemExtended(), nullptr);
  EXPECT_EQ(client.GetFileSystemAudit(), nullptr);
  EXPECT_EQ(client.GetExternalFiles(), nullptr);
  EXPECT_FALSE(client.IsPasswordChangeRequired());
  EXPECT_EQ(client.GetFileSystemModeParam(), FileSystemModeParam());
  const KelsumInfo info = client.GetKelsumInfo();
  EXPECT_EQ(info.name, "Projects");
  EXPECT_EQ(info.id, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(info.objectStoreType, "");
  EXPECT_EQ(info.bucketName, "");
  const ClientComponents components = client.GetComponents();
  EXPECT_EQ(components.keyStore, nullptr);
  EXPECT_EQ(components.fileSystem, nullptr);
  for (const auto& refused : {std::function<void()>([&] { static_cast<void>(client.IsVirtualRoot()); }),
                              std::function<void()>([&] { client.UpdateSsoTokens({}); }),
                              std::function<void()>([&] { client.ChangePassword({}, {}); }),
                              std::function<void()>([&] { client.ChangeObjectStoreParams({}); })}) {
    EXPECT_EQ(ThrownBy<InvalidStateException>(refused).message, "The kelsum is not started!");
  }
}

TEST(StatusTest, ServiceAddressesNameTheKelsumOnceLocallyAndTwiceOverTheTransport) {
  TempDir dir;
  EXPECT_EQ(FileSystemClient(SettingsIn(dir, 0)).MakeServiceAddress("EpochService"),
            "actor.direct://local/00112233-4455-6677-8899-aabbccddeeff/EpochService");
  EXPECT_EQ(FileSystemClient(SettingsIn(dir, 1)).MakeServiceAddress("EpochService"),
            "actor.tcp://00112233-4455-6677-8899-aabbccddeeff/00112233-4455-6677-8899-aabbccddeeff/EpochService");
}

}  // namespace

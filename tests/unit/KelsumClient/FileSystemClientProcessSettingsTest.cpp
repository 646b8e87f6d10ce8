// Settings the process's configuration names by their full names, as the
// Python module's settings dictionary hands them on, reach the node's local
// layer when the client starts, before its data actors read them; the
// kelsum's own settings and names of no setting are left alone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include "ClientFixture.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "MissingPrerequisite.h"

namespace {

using kelsum_client_test::ClientFixture;

class ProcessSettingsTest : public ClientFixture {
 protected:
  Config::Setting Read(const std::string& target, const std::string& name) {
    return CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::GetTargetSetting, target,
                        name);
  }
};

TEST_F(ProcessSettingsTest, SettingsNamedInTheProcessConfigurationReachTheNodeBeforeItsActorsStart) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3);

  Poco::AutoPtr<Poco::Util::LayeredConfiguration> configuration(new Poco::Util::LayeredConfiguration);
  configuration->add(Poco::AutoPtr<Poco::Util::AbstractConfiguration>(new Poco::Util::MapConfiguration), 0, true);
  configuration->setString("FileSystem.IoTimeout", "7");
  configuration->setString("KelsumConfig.bucketName", "another-bucket");
  configuration->setString("FileSystem.NoSuchSetting", "1");
  FileSystemClientSettings settings = Settings();
  settings.configuration = configuration.get();
  client_.reset();
  client_ = std::make_unique<FileSystemClient>(settings);
  client_->Start(Credentials(), {});

  EXPECT_EQ(Read("FileSystem", "IoTimeout").GetValue().ScalarAsUint64(), 7u);
  EXPECT_EQ(Read("KelsumConfig", "bucketName").GetStringValue(), "projects");
  // It lies in the node's local layer, where the start put it.
  const std::vector<Config::ExtendedSetting> local =
      CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::GetLocalConfig);
  bool stored = false;
  for (const Config::ExtendedSetting& setting : local) {
    stored = stored || setting.GetFullName() == "FileSystem.IoTimeout";
  }
  EXPECT_TRUE(stored);
  client_->Stop();
}

}  // namespace

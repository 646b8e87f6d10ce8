// The construction record the client fills for the kelsum client on the
// hub's services: what it copies and the production factories it names.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <string>
#include <vector>

#include "Client/Root/Internal/HubClientSettings.h"
#include "Common/Utils/Settings.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/SnapshotMode/FileSystemActorBuilder.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "Telemetry/V6/TelemetryRecords.h"
#include "TempDir.h"

namespace {

// Only the record is built here; no client is started. Plain fields are compared with the inputs,
// while callbacks and factories are either called directly or checked for the function they hold.
TEST(ClientHubSettingsTest, TheRecordNamesTheHubOverTheTransportAndTheProductionFactories) {
  TempDir dir;
  BasicSettings basic;
  std::vector<std::string> reports;
  ClientInternal::HubClientInputs inputs;
  inputs.clientDir = dir.Path() / "kelsum";
  inputs.kelsumId = boost::lexical_cast<boost::uuids::uuid>(std::string("00010203-0405-0607-0809-0a0b0c0d0e0f"));
  inputs.fileSystemName = "fs";
  inputs.settings = &basic;
  inputs.progress = [&reports](FileSystemClientBase::Stage, const std::string& text) { reports.push_back(text); };

  const FileSystemClientSettings settings = ClientInternal::MakeHubClientSettings(inputs);
  EXPECT_EQ(settings.clientDir, inputs.clientDir);
  EXPECT_EQ(settings.kelsumId, inputs.kelsumId);
  EXPECT_EQ(settings.fileSystemName, "fs");
  EXPECT_EQ(settings.basicSettings, &basic);
  EXPECT_EQ(settings.remoteHub, 1) << "the hub is reached over the transport";
  EXPECT_EQ(settings.nonPersistent, 0);
  EXPECT_EQ(settings.transportScheme, "actor.tcp");
  // The lambda above drops the stage and keeps the text, so "step" turning up in reports shows
  // that the record forwards to the hook given in the inputs.
  settings.progressCallback(FileSystemClientBase::Stage::Starting, "step");
  EXPECT_EQ(reports, std::vector<std::string>{"step"});

  const auto guard = settings.startupGuardFactory(inputs.clientDir, V6::TelemetryRecords());
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->GetPath(), inputs.clientDir);
  EXPECT_NE(settings.timeSyncProxyFactory(nullptr, nullptr, nullptr, 7), nullptr);
  // target() returns null unless the std::function holds exactly this function pointer type, so a
  // lambda wrapped around the builder would fail here. The assertion also guards the dereference
  // that follows.
  ASSERT_NE(settings.fileSystemActorBuilder.target<decltype(&DefaultFileSystemActorBuilder)>(), nullptr);
  EXPECT_EQ(*settings.fileSystemActorBuilder.target<decltype(&DefaultFileSystemActorBuilder)>(),
            &DefaultFileSystemActorBuilder);
  ASSERT_NE(settings.telemetryActorFactory.target<decltype(&DefaultTelemetryActorBuilder)>(), nullptr);
  EXPECT_EQ(*settings.telemetryActorFactory.target<decltype(&DefaultTelemetryActorBuilder)>(),
            &DefaultTelemetryActorBuilder);
  // Stops the test before an empty factory is called below.
  ASSERT_TRUE(settings.configManagerFactory && settings.telemetryActorFactory && settings.clockFactory);
  EXPECT_NE(settings.clockFactory("clock"), nullptr);
  // These three calls have no result to compare; they pass by returning without a throw, the first
  // two even when given null.
  settings.auditorHook(nullptr);
  settings.auditorPipelineHook(nullptr);
  settings.secondCallback();
}

}  // namespace

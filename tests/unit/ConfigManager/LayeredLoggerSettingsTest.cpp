// The loggers' settings over the process's real layered configuration: read-
// only built-in defaults, the caller's dictionary and the configuration file
// layer of the configuration processor, saved to and read back from disk.
#include "ConfigManager/LayeredLoggerSettings.h"

#include <memory>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Logging/Logger.h"
#include "ConfigManager/ConfigProcessor.h"
#include "TempDir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class LayeredLoggerSettingsTest : public ::testing::Test {
 protected:
  LayeredLoggerSettingsTest() {
    defaults_ = new Poco::Util::MapConfiguration();
    defaults_->setString("application.executableBaseName", "LlsTest");
    defaults_->setString("logFormat", "default");
    defaults_->setString("logger.LlsDefault", "warning");
    dictionary_ = new Poco::Util::MapConfiguration();
    dictionary_->setString("configPath", dir_.Path().string());
    dictionary_->setString("logger.LlsGiven", "error");
  }

  // A process start: a new layered configuration over the same layers, the
  // file layer loaded from the file.
  void Start() {
    processor_.reset();
    config_ = new Poco::Util::LayeredConfiguration();
    config_->add(defaults_, 100, false);
    config_->addWriteable(dictionary_, 0);
    processor_ = std::make_unique<ConfigProcessor>(*config_, "LlsTest.Processor");
    processor_->Load();
    settings_ = std::make_shared<LayeredLoggerSettings>(*config_);
  }

  TempDir dir_;
  Poco::AutoPtr<Poco::Util::MapConfiguration> defaults_;
  Poco::AutoPtr<Poco::Util::MapConfiguration> dictionary_;
  Poco::AutoPtr<Poco::Util::LayeredConfiguration> config_;
  std::unique_ptr<ConfigProcessor> processor_;
  std::shared_ptr<LayeredLoggerSettings> settings_;
};

TEST_F(LayeredLoggerSettingsTest, ReadsKeysOfEveryLayerAndDeeperOnlyKeysAsEmpty) {
  dir_.WriteFile("LlsTest.json", R"({
    "logLevel": "notice",
    "logger": {"LlsFile": "debug", "LlsNested": {"Deeper": "trace"}}
  })");
  dictionary_->setString("logger.LlsMapParent.Child", "info");
  Start();
  EXPECT_THAT(settings_->Keys("logger"),
              UnorderedElementsAre("LlsDefault", "LlsGiven", "LlsFile", "LlsNested", "LlsMapParent"));
  EXPECT_THAT(settings_->Keys("logger.LlsNested"), ElementsAre("Deeper"));
  EXPECT_EQ(settings_->GetString("logLevel", "info"), "notice");
  EXPECT_EQ(settings_->GetString("logFormat", "detailed"), "default");
  EXPECT_EQ(settings_->GetString("logger.LlsFile", ""), "debug");
  EXPECT_EQ(settings_->GetString("logger.LlsGiven", ""), "error");
  EXPECT_EQ(settings_->GetString("logger.LlsNested", "x"), "") << "an object holds no level";
  EXPECT_EQ(settings_->GetString("logger.LlsMapParent", "x"), "");
  EXPECT_EQ(settings_->GetString("logger.LlsNested.Deeper", ""), "trace");
  EXPECT_EQ(settings_->GetString("logger.LlsAbsent", "fallback"), "fallback");
}

// Changes go to the file layer, the writeable layer of highest priority, and
// so does removal; the caller's dictionary and the defaults keep their keys.
TEST_F(LayeredLoggerSettingsTest, RemovalTakesTheSubtreeOutOfTheFileLayer) {
  dir_.WriteFile("LlsTest.json", R"({"logger": {"LlsNested": {"Deeper": "trace", "Other": "info"}}})");
  Start();
  {
    ConfigProcessor::Transaction transaction(processor_.get());
    settings_->Remove("logger.LlsNested");
    settings_->Remove("logger.LlsGiven");
    settings_->Remove("logger.LlsDefault");
  }
  EXPECT_THAT(settings_->Keys("logger"), UnorderedElementsAre("LlsDefault", "LlsGiven"));
  EXPECT_EQ(settings_->GetString("logger.LlsNested.Deeper", "gone"), "gone");
  Start();
  EXPECT_THAT(settings_->Keys("logger"), UnorderedElementsAre("LlsDefault", "LlsGiven"));
}

// The whole round: levels applied at start, a bad nested entry reported and
// removed, a change with reset stored in the file and found again at the next
// start.
TEST_F(LayeredLoggerSettingsTest, LoggersConfigurationKeepsItsLevelsInTheFile) {
  dir_.WriteFile("LlsTest.json", R"({
    "logger": {"LlsApp": "debug", "LlsApp/Sub": "trace", "LlsBad": {"Deeper": "info"}}
  })");
  Start();
  const Logger owner("LlsTest.Owner");
  {
    ConfigProcessor::Transaction transaction(processor_.get());
    LoggersConfiguration loggers(settings_, {}, owner, [](const std::string&) {});
    loggers.Apply();
    EXPECT_EQ(Poco::Logger::get("LlsApp").getLevel(), Poco::Message::PRIO_DEBUG);
    EXPECT_EQ(Poco::Logger::get("LlsApp.Sub").getLevel(), Poco::Message::PRIO_TRACE);
    EXPECT_EQ(Poco::Logger::get("LlsDefault").getLevel(), Poco::Message::PRIO_WARNING);
    EXPECT_EQ(Poco::Logger::get("LlsGiven").getLevel(), Poco::Message::PRIO_ERROR);
    EXPECT_THAT(settings_->Keys("logger"), UnorderedElementsAre("LlsDefault", "LlsGiven", "LlsApp", "LlsApp/Sub"))
        << "the bad entry is gone";

    loggers.SetLogLevel("notice", "LlsApp", true);
  }
  Start();
  EXPECT_EQ(settings_->GetString("logger.LlsApp", ""), "notice");
  EXPECT_THAT(settings_->Keys("logger"), UnorderedElementsAre("LlsDefault", "LlsGiven", "LlsApp"));
  EXPECT_EQ(settings_->GetString("logLevel", "absent"), "info") << "stored by the first Apply";
}

}  // namespace

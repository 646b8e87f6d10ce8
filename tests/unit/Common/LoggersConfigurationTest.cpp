/*
 * Drives LoggersConfiguration against settings held in memory and real Poco loggers, then looks at
 * four results: logger levels, stored keys, lines written by the owner and levels passed to the
 * observer. The fixture builds these parts anew for each test, but Poco loggers live as long as
 * the process. Tests therefore use logger names of their own, and the fixture's destructor resets
 * level and format for all. Stored logger names have "/" where the logger has ".", because "."
 * separates the levels of a key.
 */
#include "Common/LoggersConfiguration.h"

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/AzureLogLevel.h"
#include "Common/Logging/LoggingSystem.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Poco numbers its levels from severe to verbose, and the tests compare with these numbers: 2
// critical, 3 error, 4 warning, 5 notice, 6 information, 7 debug, 8 trace.
constexpr int kInfo = 6;

// Settings over an ordered map, with the layered configuration's key rules:
// "." separates the levels of a key, Remove takes the keys below along.
class MapSettings : public LoggersConfiguration::Settings {
 public:
  // The default stands in only for a missing key; a stored empty text is returned as it is. A key
  // that exists only as the prefix of deeper keys counts as missing.
  std::string GetString(const std::string& key, const std::string& defaultValue) const override {
    const auto it = values_.find(key);
    return it == values_.end() ? defaultValue : it->second;
  }
  void SetString(const std::string& key, const std::string& value) override { values_[key] = value; }
  void Remove(const std::string& key) override {
    for (auto it = values_.begin(); it != values_.end();) {
      // The dot in the prefix keeps siblings: removing "logger.A" takes "logger.A.B" along but not
      // "logger.AB". erase returns the next position, so the iterator is advanced only when
      // nothing was erased.
      it = it->first == key || it->first.starts_with(key + ".") ? values_.erase(it) : std::next(it);
    }
  }
  // Returns the names one level below the key, without what lies deeper:
  // "logger.LcTestNested.Deeper" gives "LcTestNested" for "logger".
  std::vector<std::string> Keys(const std::string& key) const override {
    std::vector<std::string> keys;
    for (const auto& [stored, value] : values_) {
      if (!stored.starts_with(key + ".")) {
        continue;
      }
      const std::string below = stored.substr(key.size() + 1);
      const std::string name = below.substr(0, below.find('.'));
      // Several stored keys can share a name at this level. Only the last one added is compared,
      // which counts on such keys being neighbours in the ordered map.
      if (keys.empty() || keys.back() != name) {
        keys.push_back(name);
      }
    }
    return keys;
  }

  // Entries come in byte order of their keys, which ElementsAre depends on: "logFormat" stands
  // before "logLevel", and both before "logger".
  const std::map<std::string, std::string>& Values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Poco creates a logger that does not exist yet and gives it the level of its nearest parent, so a
// call can add to the process's loggers. Tests that check for absence use Logger::has instead.
int LevelOf(const std::string& name) { return Poco::Logger::get(name).getLevel(); }

// Joins the configuration to its in-memory settings, an owner logger whose lines are captured and
// an observer that records levels. "LcTestAWS" and "LcTestExtra" are the loggers to be held at
// info when the root level changes.
class LoggersConfigurationTest : public ::testing::Test {
 protected:
  LoggersConfigurationTest()
      : settings_(std::make_shared<MapSettings>()),
        owner_("LcTestDaemon"),
        log_(CapturedLog::Instance()),
        configuration_(settings_, {"LcTestAWS", "LcTestExtra"}, owner_,
                       [this](const std::string& level) { observed_.push_back(level); }) {
    // Drops lines left over from earlier tests, since the capture belongs to the whole process.
    log_.Take();
  }

  ~LoggersConfigurationTest() override {
    // Root changes reach every logger of the process: give them all back the
    // library's default level and format.
    Poco::Logger::setLevel(Poco::Logger::ROOT, kInfo);
    LoggingSystem::Instance().SetFormat("default");
  }

  // Texts of the owner's lines since the last call.
  std::vector<std::string> OwnerTexts() {
    std::vector<std::string> texts;
    // Take empties the capture, so a second call sees new lines only; lines from other loggers are
    // discarded with it.
    for (const auto& line : log_.Take()) {
      if (line.source == "LcTestDaemon") {
        texts.push_back(line.Text());
      }
    }
    return texts;
  }

  // Shared with the configuration, so a test can store entries before a call and inspect them
  // after it.
  std::shared_ptr<MapSettings> settings_;
  Logger owner_;
  CapturedLog& log_;
  // Filled by the callback when a root level is set that differs from the stored one; levels of
  // named loggers do not show up here.
  std::vector<std::string> observed_;
  // Declared last because it is built from the members above and its callback writes to observed_;
  // it is also the first to be destroyed.
  LoggersConfiguration configuration_;
};

// ---- Parsing ----------------------------------------------------------------

TEST_F(LoggersConfigurationTest, ParsesLevelNamesWithoutRegardToCase) {
  const struct {
    const char* text;
    LogLevel level;
  } kCases[] = {
      {"info", LogLevel::kInfo},         {"INFO", LogLevel::kInfo},       {"Info", LogLevel::kInfo},
      {"disabled", LogLevel::kDisabled}, {"Fatal", LogLevel::kFatal},     {"CRITICAL", LogLevel::kCritical},
      {"error", LogLevel::kError},       {"wArNiNg", LogLevel::kWarning}, {"notice", LogLevel::kNotice},
      {"Debug", LogLevel::kDebug},       {"TRACE", LogLevel::kTrace},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(configuration_.ParseLogLevel(c.text), c.level) << c.text;
  }
}

TEST_F(LoggersConfigurationTest, UnknownLevelIsLoggedAndRejected) {
  // Names must match in full: no trimming, no longer forms such as "information" and no numbers.
  for (const char* text : {" info", "", "information", "Verbose", "6"}) {
    try {
      configuration_.ParseLogLevel(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const InvalidArgumentException& e) {
      // The message itself is generic; the refused text travels in the additional arguments and in
      // the line the owner logs.
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Invalid argument");
      const auto& details = dynamic_cast<const ExceptionWrapperBase&>(e);
      EXPECT_THAT(details.AdditionalArguments(), ElementsAre(text));
      EXPECT_THAT(details.File(), ::testing::HasSubstr("Common/LoggersConfiguration"));
      EXPECT_THAT(details.Function(), ::testing::HasSubstr("LoggersConfiguration::ParseLogLevel"));
    }
    // OwnerTexts empties the capture in each round, so this also proves that a refusal logs
    // exactly one line.
    EXPECT_THAT(OwnerTexts(), ElementsAre(std::string("Invalid log level: ") + text));
  }
}

// ---- Setting levels ---------------------------------------------------------

TEST_F(LoggersConfigurationTest, SetsStoresAndReportsALoggerLevel) {
  // A name no earlier run of this test has created.
  static int runs = 0;
  const std::string name = "LcTest.Cache" + std::to_string(++runs);
  const std::string key = "logger.LcTest/Cache" + std::to_string(runs);
  // The result is false for a name that had no logger yet and true below, once this call has
  // created it.
  EXPECT_FALSE(configuration_.SetLogLevel("DEBUG", name, false));
  EXPECT_EQ(LevelOf(name), 7);
  // The level is stored and logged as the caller spelled it, with its number, 7, added in the log
  // line only.
  EXPECT_THAT(settings_->Values(), ElementsAre(Pair(key, "DEBUG")));
  EXPECT_THAT(OwnerTexts(), ElementsAre("'" + name + "' log level set to: DEBUG (7)"));
  EXPECT_THAT(observed_, IsEmpty());
  EXPECT_TRUE(configuration_.SetLogLevel("error", name, false));
  EXPECT_EQ(LevelOf(name), 3);
}

TEST_F(LoggersConfigurationTest, LevelReachesExistingLoggersBelowOnly) {
  // Both loggers must exist before the call. Only the first is below "LcTest.Data"; the second
  // merely begins with the same letters and stays at info.
  Poco::Logger::get("LcTest.Data.Mapper");
  Poco::Logger::get("LcTest.DataX");
  configuration_.SetLogLevel("trace", "LcTest.Data", false);
  EXPECT_EQ(LevelOf("LcTest.Data"), 8);
  EXPECT_EQ(LevelOf("LcTest.Data.Mapper"), 8);
  EXPECT_EQ(LevelOf("LcTest.DataX"), kInfo);
}

TEST_F(LoggersConfigurationTest, ResetRemovesStoredLevelsOfLoggersBelow) {
  settings_->SetString("logger.LcTest/DataCache/PageMapper", "trace");
  settings_->SetString("logger.LcTest/DataCacheX", "error");
  settings_->SetString("logger.Other", "error");
  // The last argument asks for the reset: the stored entry for PageMapper goes, while "DataCacheX"
  // and "Other" stay because they are not below this logger.
  configuration_.SetLogLevel("debug", "LcTest.DataCache", true);
  EXPECT_THAT(settings_->Values(),
              ElementsAre(Pair("logger.LcTest/DataCache", "debug"), Pair("logger.LcTest/DataCacheX", "error"),
                          Pair("logger.Other", "error")));
}

TEST_F(LoggersConfigurationTest, WithoutResetStoredLevelsBelowStay) {
  settings_->SetString("logger.LcTest/Keep/Child", "trace");
  configuration_.SetLogLevel("debug", "LcTest.Keep", false);
  EXPECT_THAT(settings_->Values(), Contains(Pair("logger.LcTest/Keep/Child", "trace")));
}

TEST_F(LoggersConfigurationTest, RootResetStoresLogLevelAndRemovesEveryLoggerEntry) {
  settings_->SetString("logger.A", "trace");
  settings_->SetString("logger.B/C", "error");
  settings_->SetString("logFormat", "detailed");
  EXPECT_TRUE(configuration_.SetLogLevel("debug", "", true));
  // The root level has a key of its own, "logLevel". The reset clears everything under "logger"
  // but leaves the format alone.
  EXPECT_THAT(settings_->Values(), ElementsAre(Pair("logFormat", "detailed"), Pair("logLevel", "debug")));
  EXPECT_THAT(observed_, ElementsAre("debug"));
  EXPECT_EQ(Poco::Logger::root().getLevel(), 7);
  EXPECT_EQ(LevelOf("LcTestDaemon"), 7);
  EXPECT_THAT(OwnerTexts(), ElementsAre("'root' log level set to: debug (7)"));
}

TEST_F(LoggersConfigurationTest, RootLevelLeavesInfoLoggersAtInfo) {
  Poco::Logger::get("LcTestAWS.Client");
  // Trace would otherwise reach every logger. The two names given to the fixture's configuration
  // are put at info, and so are loggers below them.
  configuration_.SetLogLevel("trace", "", false);
  EXPECT_EQ(LevelOf("LcTestAWS"), kInfo);
  EXPECT_EQ(LevelOf("LcTestAWS.Client"), kInfo);
  EXPECT_EQ(LevelOf("LcTestExtra"), kInfo);
  EXPECT_EQ(LevelOf("LcTestExtra.Later"), kInfo);  // created afterwards, inherits info
  EXPECT_EQ(LevelOf("LcTest.Elsewhere"), 8);
}

TEST_F(LoggersConfigurationTest, SameLevelStoresNothingButStillApplies) {
  settings_->SetString("logLevel", "notice");
  // Set behind the configuration's back, so the change from 2 to 5 proves that the level is
  // applied even though the stored text already matches.
  Poco::Logger::get("LcTest.Same").setLevel(2);
  configuration_.SetLogLevel("notice", "", false);
  EXPECT_THAT(observed_, IsEmpty());
  EXPECT_EQ(LevelOf("LcTest.Same"), 5);
  EXPECT_THAT(OwnerTexts(), ElementsAre("'root' log level set to: notice (5)"));
}

TEST_F(LoggersConfigurationTest, InvalidLevelChangesNothing) {
  Poco::Logger::get("LcTest.Unchanged").setLevel(2);
  // The text is parsed before anything else happens, so neither the level nor the settings change,
  // even with a reset asked for.
  EXPECT_THROW(configuration_.SetLogLevel("loud", "LcTest.Unchanged", true), InvalidArgumentException);
  EXPECT_EQ(LevelOf("LcTest.Unchanged"), 2);
  EXPECT_THAT(settings_->Values(), IsEmpty());
}

TEST_F(LoggersConfigurationTest, AzureLevelGoesToTheAzureLibraryOnly) {
  // "Azure" is treated as a special name: the level goes to the Azure library, and no Poco logger,
  // stored key or owner line results.
  EXPECT_TRUE(configuration_.SetLogLevel("warning", "Azure", true));
  EXPECT_EQ(GetAzureLogLevel(), AzureLogLevel::Warning);
  EXPECT_FALSE(Poco::Logger::has("Azure"));
  EXPECT_THAT(settings_->Values(), IsEmpty());
  EXPECT_THAT(OwnerTexts(), IsEmpty());
  // This level belongs to the process and not to the fixture, so the test switches it off again
  // itself.
  SetAzureLogLevel(LogLevel::kDisabled);
}

TEST(AzureLogLevelTest, MapsEveryLevel) {
  const struct {
    int level;
    AzureLogLevel expected;
  } kCases[] = {
      {0, AzureLogLevel::Off},           {1, AzureLogLevel::Error},      {2, AzureLogLevel::Error},
      {3, AzureLogLevel::Error},         {4, AzureLogLevel::Warning},    {5, AzureLogLevel::Informational},
      {6, AzureLogLevel::Informational}, {7, AzureLogLevel::Verbose},    {8, AzureLogLevel::Verbose},
      {9, AzureLogLevel::Verbose},       {1000, AzureLogLevel::Verbose},
  };
  // Several levels share one Azure level: 1 to 3 become Error, 5 and 6 Informational, and
  // everything from 7 up Verbose, including numbers beyond trace such as 1000.
  for (const auto& c : kCases) {
    SetAzureLogLevel(static_cast<LogLevel>(c.level));
    EXPECT_EQ(GetAzureLogLevel(), c.expected) << c.level;
  }
  SetAzureLogLevel(LogLevel::kDisabled);
}

// ---- Format -----------------------------------------------------------------

TEST_F(LoggersConfigurationTest, DefaultFormatIsStoredAsNoSetting) {
  settings_->SetString("logFormat", "%t");
  // Choosing the default removes the "%t" stored above instead of writing "default".
  configuration_.SetLogFormat("default");
  EXPECT_THAT(settings_->Values(), IsEmpty());
  configuration_.SetLogFormat("detailed");  // what an absent setting reads as
  EXPECT_THAT(settings_->Values(), IsEmpty());
  configuration_.SetLogFormat("%t");
  EXPECT_THAT(settings_->Values(), ElementsAre(Pair("logFormat", "%t")));
  ORVIK_LOG_WARNING(owner_, "patterned");
  // In a Poco pattern "%t" is the message text alone, so the whole line equals what was logged.
  EXPECT_EQ(log_.Take().back().line, "patterned");
}

TEST_F(LoggersConfigurationTest, FormatChangeIsLoggedAtDebug) {
  // The message is written at debug, which the owner's usual level, info, would hold back.
  owner_.GetLogger().setLevel(7);
  configuration_.SetLogFormat("default");
  EXPECT_THAT(OwnerTexts(), ElementsAre("Setting log format to: default"));
}

// ---- Apply ------------------------------------------------------------------

TEST_F(LoggersConfigurationTest, ApplySetsFormatRootThenEachLogger) {
  settings_->SetString("logLevel", "warning");
  settings_->SetString("logFormat", "default");
  settings_->SetString("logger.LcTestAWS", "debug");
  settings_->SetString("logger.LcTest/Applied/Deep", "error");
  configuration_.Apply();
  // The root level is applied before the entries, so each entry can override it. "LcTest.Applied"
  // has no entry and keeps the root's 4 although the logger below it is set to 3.
  EXPECT_EQ(Poco::Logger::root().getLevel(), 4);
  EXPECT_EQ(LevelOf("LcTestAWS"), 7);  // the entry overrides the info list
  EXPECT_EQ(LevelOf("LcTest.Applied.Deep"), 3);
  EXPECT_EQ(LevelOf("LcTest.Applied"), 4);
  // The root level read from the settings equals the stored one, so the observer is not called.
  EXPECT_THAT(observed_, IsEmpty());
}

TEST_F(LoggersConfigurationTest, ApplyWithNothingStoredUsesDefaults) {
  configuration_.Apply();
  EXPECT_EQ(Poco::Logger::root().getLevel(), kInfo);
  // The default root level is written back and reported as a change, while the default format
  // stays unstored.
  EXPECT_THAT(settings_->Values(), ElementsAre(Pair("logLevel", "info")));
  EXPECT_THAT(observed_, ElementsAre("info"));
  ORVIK_LOG_WARNING(owner_, "detailed line");
  // The detailed format ends its time with six fraction digits and "Z", followed by a one-letter
  // level, here W for warning.
  EXPECT_TRUE(std::regex_match(log_.Take().back().line, std::regex(R"(.*:\d{2}\.\d{6}Z \| W \| .*)")));
}

TEST_F(LoggersConfigurationTest, ApplyRemovesBadEntriesAndGoesOn) {
  settings_->SetString("logger.LcTest/Bad", "loud");
  settings_->SetString("logger.LcTest/Good", "debug");
  settings_->SetString("logger.LcTestNested.Deeper", "debug");  // "LcTestNested" reads as empty
  // Of the three entries one has an unknown level and one has no value at its own key. Each is
  // logged and removed, and Apply moves on to the next; removing "LcTestNested" takes the deeper
  // key with it.
  configuration_.Apply();
  EXPECT_EQ(LevelOf("LcTest.Good"), 7);
  EXPECT_THAT(settings_->Values(), ElementsAre(Pair("logLevel", "info"), Pair("logger.LcTest/Good", "debug")));
  const auto texts = OwnerTexts();
  EXPECT_THAT(texts, Contains("Invalid log level: loud"));
  // Only the beginning is compared, as the error's own text follows it.
  EXPECT_THAT(texts, Contains(::testing::StartsWith("Failed to load configuration for key 'LcTest/Bad': ")));
  EXPECT_THAT(texts, Contains("Successfully removed bad configuration for logger: LcTest/Bad"));
  EXPECT_THAT(texts, Contains(::testing::StartsWith("Failed to load configuration for key 'LcTestNested': ")));
  EXPECT_THAT(texts, Contains("Successfully removed bad configuration for logger: LcTestNested"));
}

TEST_F(LoggersConfigurationTest, ApplyWithBadRootLevelThrowsBeforeTheEntries) {
  settings_->SetString("logLevel", "loud");
  settings_->SetString("logger.LcTest/NotReached", "trace");
  // A bad root level is passed on to the caller, unlike a bad entry. It is read before the
  // entries, so the stored trace level is neither applied nor removed.
  EXPECT_THROW(configuration_.Apply(), InvalidArgumentException);
  EXPECT_FALSE(Poco::Logger::has("LcTest.NotReached"));
  EXPECT_THAT(settings_->Values(), Contains(Pair("logger.LcTest/NotReached", "trace")));
}

}  // namespace

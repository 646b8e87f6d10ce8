/*
 * Checks the tables that define the object scheduler's settings for client and server, and how a
 * new store's connection limits are read from a configuration actor. The table tests look a
 * definition up by name and drive its validator, parser and formatter directly, without any actor.
 * The concurrency tests start a settings actor with chosen overrides and hand its reference to
 * GetObjectStoreConcurrency.
 */
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "SchedulerSettingsActor.h"

namespace {

// Returns a reference into the table, so the table has to outlive the result. An unknown name
// throws, which fails the test at the lookup instead of checking some other definition.
const Config::SettingDefinition& Find(const Config::SettingDefinitionList& table, const std::string& name) {
  for (const Config::SettingDefinition& definition : table) {
    if (definition.name == name) {
      return definition;
    }
  }
  throw std::out_of_range(name);
}

TEST(ObjectSchedulerSettingsTest, TheClientTableListsElevenSettingsInOrderOnce) {
  const Config::SettingDefinitionList& table = Config::GetClientObjectStoreSettings();
  // Names are compared by position, so moving a definition within the table fails the test just as
  // a missing one does.
  const char* kNames[] = {"MaxDownloadConns",      "MaxUploadConns",      "MaxDownloadRate",
                          "MaxUploadRate",         "RetryTimeout",        "GetLatencyLowAlert",
                          "GetLatencyMediumAlert", "GetLatencyHighAlert", "PutLatencyLowAlert",
                          "PutLatencyMediumAlert", "PutLatencyHighAlert"};
  ASSERT_EQ(table.size(), std::size(kNames));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, kNames[i]);
    EXPECT_EQ(table[i].target, "ObjectScheduler");
    EXPECT_EQ(table[i].category, table[i].name == "RetryTimeout" ? 1 : 0);
  }
  // Compares addresses, not contents: a getter that built a new table for each call would fail
  // here.
  EXPECT_EQ(&Config::GetClientObjectStoreSettings(), &table);
  EXPECT_EQ(Find(table, "MaxUploadConns").description,
            "Maximum parallel upload connections - client to object store.");
}

TEST(ObjectSchedulerSettingsTest, ValidatorsTakeTheirRangesOnly) {
  // The rows sit on both sides of a bound: 1000 connections are accepted and 1001 refused, 3600 is
  // accepted for the retry timeout and 3601 refused.
  const struct {
    const char* name;
    uint32_t value;
    bool accepted;
  } kCases[] = {
      {"MaxDownloadConns", 0, false},    {"MaxDownloadConns", 1, true},        {"MaxDownloadConns", 1000, true},
      {"MaxDownloadConns", 1001, false}, {"MaxUploadConns", 0, false},         {"MaxUploadConns", 1000, true},
      {"MaxUploadConns", 1001, false},   {"RetryTimeout", 0, false},           {"RetryTimeout", 3600, true},
      {"RetryTimeout", 3601, false},     {"GetLatencyHighAlert", 60000, true}, {"GetLatencyHighAlert", 60001, false},
      {"PutLatencyLowAlert", 1, true},   {"PutLatencyLowAlert", 0, false},
  };
  const Config::SettingDefinitionList& table = Config::GetClientObjectStoreSettings();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    const Config::SettingDefinition& definition = Find(table, c.name);
    if (c.accepted) {
      EXPECT_EQ(definition.CreateSetting(c.value).GetUInt32(), c.value);
    } else {
      EXPECT_THROW(definition.CreateSetting(c.value), SettingValidationFailedException);
    }
    // The other width is refused even in range.
    EXPECT_FALSE(definition.validator(TupleElement(uint64_t{c.value})));
  }
  // The rates are the other way round: they take 64 bits, so a 32-bit 5 is refused.
  EXPECT_FALSE(Find(table, "MaxDownloadRate").validator(TupleElement(uint32_t{5})));
}

TEST(ObjectSchedulerSettingsTest, RatesReadAndShowDecimalSizes) {
  const Config::SettingDefinition& rate = Find(Config::GetClientObjectStoreSettings(), "MaxUploadRate");
  // `stored` is the byte count as decimal text and `shown` is that text formatted again. "10MB"
  // becomes 10 * 1000 * 1000 bytes and returns to "10MB", while 1500 is no whole number of
  // thousands and keeps the unit B. "unlimited" stands for 2^64 - 1.
  const struct {
    const char* input;
    const char* stored;
    const char* shown;
  } kCases[] = {
      {"unlimited", "18446744073709551615", "unlimited"},
      {"10MB", "10000000", "10MB"},
      {"1500", "1500", "1500B"},
      {"2TB", "2000000000000", "2TB"},
      {"0", "0", "0B"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const std::string stored = rate.ParseInput(c.input, "Parsing init parameter");
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(rate.CreateSetting(stored).GetUInt64(), std::stoull(c.stored));
    EXPECT_EQ(rate.FormatValue(stored), c.shown);
  }
  // Binary units are refused, and the word for no limit is matched with its case.
  EXPECT_THROW(rate.ParseInput("10MiB", ""), InvalidArgumentException);
  EXPECT_THROW(rate.ParseInput("Unlimited", ""), InvalidArgumentException);
}

TEST(ObjectSchedulerSettingsTest, TheServerTableDescribesEachLimitByItsDirection) {
  const Config::SettingDefinitionList& table = Config::GetServerObjectStoreSettings();
  ASSERT_EQ(table.size(), Config::GetClientObjectStoreSettings().size());
  EXPECT_EQ(table[0].target, "Server.ObjectScheduler");
  EXPECT_EQ(Find(table, "MaxDownloadConns").description,
            "Maximum parallel download connections to the object store from the server.");
  EXPECT_EQ(Find(table, "MaxUploadConns").description,
            "Maximum parallel upload connections to the object store from the server.");
  const Config::SettingDefinition& rate = Find(table, "MaxDownloadRate");
  // Zero is refused here, whereas the client's upload rate takes it.
  EXPECT_FALSE(rate.validator(TupleElement(uint64_t{0})));
  EXPECT_TRUE(rate.validator(TupleElement(uint64_t{1})));
  EXPECT_EQ(rate.ParseInput("10MB", ""), "10MB");  // no text hooks on the hub
  EXPECT_EQ(rate.typeDescription, "Integer between 1 and 2^64 - 1.");
  EXPECT_EQ(Find(table, "RetryTimeout").category, 2);
}

class ObjectStoreConcurrencyTest : public callable_test::SystemFixture {
 protected:
  // The lambda holds its own copy of the overrides, so building the actor does not depend on the
  // caller's map.
  ObjectStoreConcurrency Read(const std::map<std::string, uint64_t>& overrides, const std::string& name) {
    const ActorRef config = system_.CreateActorOf(system_.GetDispatcher(), name,
                                                  [overrides] { return new SchedulerSettingsActor(overrides); });
    return GetObjectStoreConcurrency(config);
  }
};

// The limits a new store starts with come from the two connection settings
// alone; one the configuration does not answer is 0 rather than a failure.
TEST_F(ObjectStoreConcurrencyTest, TheLimitsAreTheTwoConnectionSettings) {
  // `expected` lists downloads before uploads: with uploads missing and downloads set to 3 the
  // result is {3, 0}. The missing one does not disturb the other.
  const struct {
    const char* name;
    std::map<std::string, uint64_t> overrides;
    ObjectStoreConcurrency expected;
  } kCases[] = {
      {"Defaults", {}, {64, 64}},
      {"EachItsOwn", {{"MaxDownloadConns", 7}, {"MaxUploadConns", 900}}, {7, 900}},
      {"NoDownloadLimit", {{"MaxDownloadConns", kMissingSetting}}, {0, 64}},
      {"NoUploadLimit", {{"MaxUploadConns", kMissingSetting}, {"MaxDownloadConns", 3}}, {3, 0}},
      {"Neither", {{"MaxDownloadConns", kMissingSetting}, {"MaxUploadConns", kMissingSetting}}, {0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.overrides, c.name), c.expected);
  }
}

TEST_F(ObjectStoreConcurrencyTest, TheConfigurationManagersFailurePasses) {
  // Unlike a setting that is merely missing, an exception from the configuration manager reaches
  // the caller unchanged. A null reference is refused with an exception of its own.
  const ActorRef config = Make<UnservedConfigManager>("Unserved");
  EXPECT_THROW(GetObjectStoreConcurrency(config), NotImplementedException);
  EXPECT_THROW(GetObjectStoreConcurrency(nullptr), InvalidArgumentException);
}

}  // namespace

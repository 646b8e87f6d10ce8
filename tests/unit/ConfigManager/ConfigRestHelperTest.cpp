// Settings over the local REST API: the checks and conversions of request
// parameters and the JSON documents, alone and behind a configuration
// handler served by the real local REST service over HTTP.
#include "ConfigManager/ConfigRestHelper.h"

#include <sstream>
#include <string>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "ConfigManager/Settings/SettingExceptions.h"
#include "Rest/HttpHandler.h"
#include "Rest/RestfulService.h"
#include "ConfigManagerTestSupport.h"
#include "RestCall.h"
#include "ThrownBy.h"

namespace config_test {
namespace {

using Config::ConfigOrigin;

/// The definitions a REST request is checked against.
Config::SettingDefinitionList RestDefinitions() {
  // Starts from the shared test definitions and adds the two FileSystem settings that
  // CreateSettings treats specially: the path that is normalised and the size that brings a
  // companion setting along.
  Config::SettingDefinitionList definitions = TestDefinitions();
  definitions.push_back(Definition("FileSystem", "RootPoint", TupleElement(std::string()), Encryption::None, kBoth));
  definitions.push_back(Definition("FileSystem", "MaxFsSize", TupleElement(uint64_t{0}), Encryption::None, kBoth));
  for (SettingDefinition& definition : definitions) {
    // The companion of FileSystem.MaxFsSize is made non-editable. A client can then get it stored
    // by sending the size, and the documents that list editable settings leave it out.
    if (definition.GetFullName() == "KelsumConfig.dataLimit") {
      definition.edit = Edit::No;
    }
  }
  return definitions;
}

// Malformed JSON throws here. The callers then extract an Array::Ptr or an Object::Ptr, which also
// throws if the document has the other shape, so a wrong top-level type fails the test without a
// separate check.
Poco::Dynamic::Var Parse(const std::string& json) { return Poco::JSON::Parser().parse(json); }

// -- Request parameters -------------------------------------------------------------------

TEST(ConfigRestHelperTest, KeysMustNameEditableSettings) {
  const Config::SettingDefinitionList definitions = RestDefinitions();
  // An empty parameter list has its own exception type, separate from the one for a bad key.
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { ConfigRestHelper::ValidateKeys({}, definitions, ConfigOrigin::Client); }),
            "Missing keys.");
  // Acceptance shows as the absence of an exception. These two names carry no component prefix and
  // pass although they are not written as a definition's full name.
  ConfigRestHelper::ValidateKeys({{"password", "x"}, {"workspaceAccessToken", "y"}}, definitions,
                                 ConfigOrigin::Client);
  // Keys are matched without regard to case and values are not looked at: "x" passes for the
  // numeric DataCache.Size, because bad values are left to CreateSettings.
  ConfigRestHelper::ValidateKeys({{"datacache.SIZE", "x"}, {"password", ""}}, definitions, ConfigOrigin::Client);
  // One name for each reason to refuse: unknown, not editable, editable by the hub alone, and a
  // special name in the wrong case. "PASSWORD" fails where "password" passes, so the names without
  // a prefix are matched exactly.
  for (const char* name : {"DataCache.Unknown", "net.fixed", "Net.HubLimit", "PASSWORD"}) {
    EXPECT_EQ(
        MessageOf<InvalidKeyException>([&] {
          // A valid key comes first, so the check has to go on past it; one bad key refuses the
          // whole request. The message repeats the name as it was sent, "net.fixed" and not
          // "Net.Fixed".
          ConfigRestHelper::ValidateKeys({{"DataCache.Size", "1"}, {name, "1"}}, definitions, ConfigOrigin::Client);
        }),
        std::string("Invalid key ") + name);
  }
  // The origin decides: the key just refused for a client is accepted from the hub, while a
  // non-editable setting stays refused for both.
  ConfigRestHelper::ValidateKeys({{"Net.HubLimit", "1"}}, definitions, ConfigOrigin::Hub);
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] {
              ConfigRestHelper::ValidateKeys({{"Net.Fixed", "1"}}, definitions, ConfigOrigin::Hub);
            }),
            "Invalid key Net.Fixed");
}

TEST(ConfigRestHelperTest, NamesAreFoundRegardlessOfCaseAndTheFirstDefinitionWins) {
  // The two full names, A.x and a.X, differ only in case and therefore share one map slot. Their
  // defaults differ so that the test can tell which definition was kept.
  Config::SettingDefinitionList definitions = {
      Definition("A", "x", TupleElement(std::string("first")), Encryption::None, kBoth),
      Definition("a", "X", TupleElement(std::string("second")), Encryption::None, kBoth),
  };
  const SettingDefinitionCIMap map = ConfigRestHelper::BuildDefinitionCIMap(definitions);
  EXPECT_EQ(map.size(), 1u);
  const SettingDefinition found = ConfigRestHelper::FindDefinitionCI(map, "A.X");
  // The lookup was made with "A.X", but the definition comes back with its declared spelling,
  // "A.x".
  EXPECT_EQ(found.GetFullName(), "A.x");
  EXPECT_EQ(Config::MakeDefaultSetting(found).GetStringValue(), "first");
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { ConfigRestHelper::FindDefinitionCI(map, "A.y"); }),
            "Invalid key A.y");
  SettingList requested;
  SettingList companions;
  ConfigRestHelper::ApplyStatusList statuses;
  // CreateSettings follows the same rule when it builds its own lookup: "a.x" yields a setting
  // under the declared name, so storage does not depend on how the caller wrote the key.
  ConfigRestHelper::CreateSettings({{"a.x", "v"}}, definitions, requested, companions, statuses);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].GetFullName(), "A.x");
}

TEST(ConfigRestHelperTest, DeleteNamesBecomeTheDeclaredFullNames) {
  const Config::SettingDefinitionList definitions = RestDefinitions();
  // Values play no part in a delete, "password" is dropped because it is no stored setting name,
  // and repeats are kept: three parameters give two equal names.
  EXPECT_EQ(ConfigRestHelper::GetSettingNames(
                {{"DATACACHE.size", ""}, {"password", "p"}, {"datacache.size", "ignored"}}, definitions),
            (std::vector<std::string>{"DataCache.Size", "DataCache.Size"}));
  // This error carries the lower-cased name, unlike ValidateKeys and FindDefinitionCI, which
  // repeat the caller's spelling. A caller that wants the original spelling in the message has to
  // run ValidateKeys first, as the handler below does.
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] {
              ConfigRestHelper::GetSettingNames({{"No.SUCH", ""}}, definitions);
            }),
            "Invalid key no.such");
}

TEST(ConfigRestHelperTest, OnlyTheExactRootPointNameIsNormalisedAsAPath) {
  const struct {
    const char* name;
    const char* value;
    const char* expected;
  } cases[] = {
      {"FileSystem.RootPoint", "/a/b/", "a/b"},   {"FileSystem.RootPoint", "/a/./", "a"},
      {"FileSystem.RootPoint", ".", ""},          {"FileSystem.RootPoint", "/", ""},
      {"filesystem.rootpoint", "/a/b/", "/a/b/"}, {"DataCache.Mode", "/a/b/", "/a/b/"},
  };
  // For the exact name, outer slashes and "." segments go: "/a/./" becomes "a", and both "." and
  // "/" become the empty string. The same path under "filesystem.rootpoint" or another setting is
  // returned unchanged, since this comparison respects case.
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigRestHelper::NormalizeSettingValue({c.name, c.value}), c.expected) << c.name << " " << c.value;
  }
}

TEST(ConfigRestHelperTest, EachBadParameterBecomesOneFailedStatus) {
  const Config::SettingDefinitionList definitions = RestDefinitions();
  SettingList requested;
  SettingList companions;
  ConfigRestHelper::ApplyStatusList statuses;
  // Ten parameters go in: five become settings, "password" leaves neither a setting nor a status,
  // and four fail. A failure does not stop the parameters after it.
  ConfigRestHelper::CreateSettings({{"DataCache.Size", "-1"},
                                    {"FileSystem.RootPoint", "/root/dir/"},
                                    {"filesystem.rootpoint", "/kept/"},
                                    {"password", "secret"},
                                    {"DataCache.Size", "abc"},
                                    {"DataCache.Size", "5000"},
                                    {"Nope.x", "1"},
                                    {"FileSystem.MaxFsSize", "10"},
                                    {"filesystem.maxfssize", "20"},
                                    {"DataCache.Mode", "m"}},
                                   definitions, requested, companions, statuses);
  // The results follow the request order and repeats are not merged. Both root paths end up under
  // the declared name, but "/kept/" keeps its slashes because its key was not spelled exactly.
  EXPECT_EQ(Text(requested),
            "[FileSystem.RootPoint: root/dir, FileSystem.RootPoint: /kept/, "
            "FileSystem.MaxFsSize: 10, FileSystem.MaxFsSize: 20, DataCache.Mode: m]");
  // The companion also depends on the exact spelling: "FileSystem.MaxFsSize" with 10 produces one,
  // "filesystem.maxfssize" with 20 does not. Companions go to a list of their own so that the
  // caller can store them separately.
  EXPECT_EQ(Text(companions), "[KelsumConfig.dataLimit: 10]");
  // Stops the test before the loop below would index past the end of a shorter list.
  ASSERT_EQ(statuses.size(), 4u);
  // The first three rows are the three ways a value fails: "-1" for its sign, "abc" at the
  // conversion, and 5000, which converts but does not pass the setting's validation. The last
  // shows that an unknown key becomes a status here, where ValidateKeys would throw.
  const struct {
    const char* key;
    const char* message;
    const char* code;
  } expected[] = {
      {"DataCache.Size", "Invalid value! Negative values are not supported.", "Setting.Validation.NegativeValue"},
      {"DataCache.Size", "Invalid value! Numeric conversion failed for 'abc'.",
       "Setting.Validation.NonNumericValue"},
      {"DataCache.Size", "Invalid value! Setting validation failed.", "Setting.Validation.Generic"},
      {"Nope.x", "Invalid key Nope.x", "Setting.Validation.Generic"},
  };
  for (size_t i = 0; i < 4; ++i) {
    // Statuses come in request order under the key of the parameter, so several failures of one
    // key stay separate entries.
    EXPECT_EQ(statuses[i].first, expected[i].key);
    EXPECT_TRUE(statuses[i].second.failed);
    EXPECT_EQ(statuses[i].second.errorMessage, expected[i].message);
    EXPECT_EQ(statuses[i].second.errorCode, expected[i].code);
    EXPECT_FALSE(statuses[i].second.restartNeeded);
  }
}

TEST(ConfigRestHelperTest, ARefusedCompanionLeavesTheRequestedSettingInPlace) {
  Config::SettingDefinitionList definitions = RestDefinitions();
  for (SettingDefinition& definition : definitions) {
    if (definition.GetFullName() == "KelsumConfig.dataLimit") {
      // Refuses whatever value it gets, so the companion fails although the requested size itself
      // is valid.
      definition.validator = [](const TupleElement&) { return false; };
    }
  }
  SettingList requested;
  SettingList companions;
  ConfigRestHelper::ApplyStatusList statuses;
  ConfigRestHelper::CreateSettings({{"FileSystem.MaxFsSize", "10"}}, definitions, requested, companions, statuses);
  // The requested setting is not withdrawn when its companion is refused, so a caller can end up
  // storing one without the other.
  EXPECT_EQ(requested.size(), 1u);
  EXPECT_TRUE(companions.empty());
  ASSERT_EQ(statuses.size(), 1u);
  // The failure is filed under the key the caller sent, not under KelsumConfig.dataLimit, a name
  // the caller did not use.
  EXPECT_EQ(statuses[0].first, "FileSystem.MaxFsSize");
}

TEST(ConfigRestHelperTest, ErrorCodesLowerTheFirstLetterOfEachSegment) {
  const struct {
    const char* code;
    const char* formatted;
  } cases[] = {
      {"Setting.Validation.Generic", "setting.validation.generic"},
      {"Setting.Validation.NegativeValue", "setting.validation.negativeValue"},
      {"1Abc", "1abc"},
      {"A..B.", "a..b."},
      {"", ""},
      {"already.lower", "already.lower"},
  };
  // Only the first letter after the start or a dot changes, so "NegativeValue" becomes
  // "negativeValue" with its inner capital intact. Digits before that letter are passed over
  // ("1Abc" gives "1abc"), and empty segments and a trailing dot survive.
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigRestHelper::FormatErrorCode(c.code), c.formatted);
  }
}

// -- Documents ------------------------------------------------------------------------------------

TEST(ConfigRestHelperTest, SetErrorsListOnlyFailuresWithSortedMembers) {
  // The status members are, in order: failed, message, code, restart needed. The first entry did
  // not fail and must be missing from the document even though it asks for a restart.
  ConfigRestHelper::ApplyStatusList statuses = {
      {"Ok.Key", {false, "", "", true}},
      {"datacache.size",
       {true, "Invalid value! Negative values are not supported.", "Setting.Validation.NegativeValue", false}},
  };
  std::ostringstream out;
  ConfigRestHelper::WriteSetErrors(statuses, out);
  const std::string json = out.str();
  // The member order is checked on the raw text, because the parsed object is read by name and
  // would not show it.
  EXPECT_LT(json.find("\"errorCode\""), json.find("\"errorMessage\""));
  EXPECT_LT(json.find("\"errorMessage\""), json.find("\"key\""));
  const Poco::JSON::Array::Ptr array = Parse(json).extract<Poco::JSON::Array::Ptr>();
  ASSERT_EQ(array->size(), 1u);
  const Poco::JSON::Object::Ptr entry = array->getObject(0);
  // The key is written as the caller spelled it, while the error code goes through
  // FormatErrorCode.
  EXPECT_EQ(entry->getValue<std::string>("key"), "datacache.size");
  EXPECT_EQ(entry->getValue<std::string>("errorCode"), "setting.validation.negativeValue");
  EXPECT_EQ(entry->getValue<std::string>("errorMessage"), "Invalid value! Negative values are not supported.");

  std::ostringstream empty;
  // With nothing to report the document is still an array, so a client can parse the reply to a
  // fully successful request in the same way.
  ConfigRestHelper::WriteSetErrors({}, empty);
  EXPECT_EQ(Parse(empty.str()).extract<Poco::JSON::Array::Ptr>()->size(), 0u);
}

TEST(ConfigRestHelperTest, ApplyStatusListsEveryStatus) {
  std::ostringstream out;
  // Unlike the set errors, this document is an object that wraps the array, it includes statuses
  // that did not fail, and it names the message "applyError".
  ConfigRestHelper::WriteApplyStatus({{"A.b", {false, "", "X.Y", true}}}, out);
  const Poco::JSON::Object::Ptr document = Parse(out.str()).extract<Poco::JSON::Object::Ptr>();
  const Poco::JSON::Array::Ptr array = document->getArray("applyStatus");
  ASSERT_EQ(array->size(), 1u);
  EXPECT_EQ(array->getObject(0)->getValue<std::string>("errorCode"), "x.y");
  EXPECT_EQ(array->getObject(0)->getValue<bool>("restartNeeded"), true);
  EXPECT_EQ(array->getObject(0)->getValue<std::string>("applyError"), "");
}

TEST(ConfigRestHelperTest, DefinitionsListTheEditableSettingsOfTheOrigin) {
  // One definition for each edit level, otherwise alike, so that a difference between the two
  // lists can only come from the origin.
  const Config::SettingDefinitionList definitions = {
      Definition("A", "yes", TupleElement(uint32_t{1}), Encryption::None, kBoth, Edit::Yes),
      Definition("A", "no", TupleElement(uint32_t{1}), Encryption::None, kBoth, Edit::No),
      Definition("A", "hub", TupleElement(uint32_t{1}), Encryption::None, kBoth, Edit::HubOnly),
      Definition("A", "admin", TupleElement(uint32_t{1}), Encryption::None, kBoth, Edit::Admin),
  };
  auto keys = [&](ConfigOrigin origin) {
    std::ostringstream out;
    ConfigRestHelper::WriteDefinitions(definitions, out, origin);
    std::vector<std::string> listed;
    const Poco::JSON::Array::Ptr array = Parse(out.str()).extract<Poco::JSON::Array::Ptr>();
    for (size_t i = 0; i < array->size(); ++i) {
      const Poco::JSON::Object::Ptr entry = array->getObject(i);
      // Joins the members into one string per entry, so that a single comparison covers the
      // content, the order and the number of entries.
      listed.push_back(entry->getValue<std::string>("key") + "/" + entry->getValue<std::string>("edit") + "/" +
                       entry->getValue<std::string>("effect") + "/" + entry->getValue<std::string>("description"));
    }
    return listed;
  };
  EXPECT_EQ(keys(ConfigOrigin::Client),
            (std::vector<std::string>{"A.yes/Yes/Immediate/Help of yes", "A.admin/Admin/Immediate/Help of admin"}));
  // The hub also gets the hub-only setting, whose edit text is empty; hence the double slash in
  // "A.hub//Immediate". The non-editable setting appears in neither list.
  EXPECT_EQ(keys(ConfigOrigin::Hub),
            (std::vector<std::string>{"A.yes/Yes/Immediate/Help of yes", "A.hub//Immediate/Help of hub",
                                      "A.admin/Admin/Immediate/Help of admin"}));
}

TEST(ConfigRestHelperTest, EffectiveConfigShowsDefaultsAndMasksProtectedValues) {
  const Config::SettingDefinitionList definitions = {
      Definition("A", "plain", TupleElement(uint32_t{1}), Encryption::None, kBoth),
      Definition("A", "hub", TupleElement(std::string("h")), Encryption::None, kBoth, Edit::HubOnly),
      Definition("A", "fixed", TupleElement(uint32_t{1}), Encryption::None, kBoth, Edit::No),
      Definition("A", "secret", TupleElement(std::string()), Encryption::Common, kBoth),
  };
  Config::EffectiveConfigMap effective;
  // The stored value 7, the evaluated default 3 and the declared default 1 all differ, so a mix-up
  // between the three members of the document would show.
  Config::AddSettingEntry(effective, "A", "plain", TupleElement(uint32_t{7}), std::string("3"));
  Config::AddSettingEntry(effective, "A", "secret", TupleElement(std::string("hunter2")), std::nullopt);
  // Creates the entry without giving it a value, which is the state of a setting that no component
  // has reported.
  Config::GetSettingEntry(effective, "A", "hub");
  std::ostringstream out;
  ConfigRestHelper::WriteEffectiveConfig(effective, definitions, out);
  // Searches the whole text, so the secret would be noticed in any member and not just in
  // "effective".
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
  const Poco::JSON::Array::Ptr array = Parse(out.str()).extract<Poco::JSON::Array::Ptr>();
  // The non-editable setting is left out, the hub-only one is not. The entries follow the order of
  // the definitions: "secret" was added to the map before "hub" but comes after it here.
  ASSERT_EQ(array->size(), 3u);
  const Poco::JSON::Object::Ptr plain = array->getObject(0);
  EXPECT_EQ(plain->getValue<std::string>("key"), "A.plain");
  EXPECT_EQ(plain->getValue<std::string>("default"), "1");
  EXPECT_EQ(plain->getValue<std::string>("evalDefault"), "3");
  EXPECT_EQ(plain->getValue<std::string>("effective"), "7");
  const Poco::JSON::Object::Ptr hub = array->getObject(1);
  EXPECT_EQ(hub->getValue<std::string>("key"), "A.hub");
  // Without an evaluated default the declared one stands in for it, and the missing effective
  // value is written as JSON null, not as an empty string.
  EXPECT_EQ(hub->getValue<std::string>("evalDefault"), "h");
  EXPECT_TRUE(hub->isNull("effective"));
  const Poco::JSON::Object::Ptr secret = array->getObject(2);
  EXPECT_EQ(secret->getValue<std::string>("effective"), "<encrypted>");
}

// Kind Client only says where the value is stored; the value is the user's
// own and is shown. Passwords (Common), hub-only values (Hidden), the
// object-store credentials whatever their kind and undefined settings are not.
TEST(ConfigRestHelperTest, SettingValuesHideOnlySecrets) {
  const Config::SettingDefinitionList definitions = RestDefinitions();
  const Config::ExtendedSettingList settings = {
      {Setting("DataCache.Size", uint32_t{5}), Config::ExtendedSetting::Scope::Global},
      {Setting("Net.Password", std::string("hunter2")), Config::ExtendedSetting::Scope::Global},
      {Setting("Net.UserSecret", std::string("shown")), Config::ExtendedSetting::Scope::Local},
      {Setting("Net.Token", std::string("hub only")), Config::ExtendedSetting::Scope::Global},
      {Setting("KelsumConfig.secretKey", std::string("s3cr3t")), Config::ExtendedSetting::Scope::Global},
      {Setting("Undefined.x", std::string("unknown")), Config::ExtendedSetting::Scope::Local},
  };
  std::ostringstream out;
  ConfigRestHelper::WriteSettingValues(settings, definitions, out);
  const Poco::JSON::Array::Ptr array = Parse(out.str()).extract<Poco::JSON::Array::Ptr>();
  // Every setting is listed, even the undefined one: a value that must not be shown is masked, and
  // its key stays visible.
  ASSERT_EQ(array->size(), 6u);
  // In input order. "shown" is the user's own value of kind Client. The undefined setting is
  // masked as well, because without a definition nothing tells whether it is a secret.
  const char* values[] = {"5", "<encrypted>", "shown", "<encrypted>", "<encrypted>", "<encrypted>"};
  for (size_t i = 0; i < 6; ++i) {
    // The key is added to the message because three of the masked rows would otherwise look alike
    // on failure.
    EXPECT_EQ(array->getObject(i)->getValue<std::string>("value"), values[i])
        << array->getObject(i)->getValue<std::string>("key");
  }
  EXPECT_EQ(array->getObject(0)->getValue<std::string>("key"), "DataCache.Size");
}

// -- Over HTTP -----------------------------------------------------------------------------------------

/// The configuration handler as the REST API serves it, over the manager.
class TestConfigRest : public HttpHandler {
 public:
  explicit TestConfigRest(ActorRef manager) : manager_(std::move(manager)) {}

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override {
    // The definitions are fetched from the manager for each request and not cached in the handler.
    const Config::SettingDefinitionList definitions = Definitions();
    if (path == "global") {
      ConfigRestHelper::WriteSettingValues(CallExternal(0, manager_, &ConfigManagerBase::GetGlobalConfig),
                                           definitions, *out);
    } else if (path == "local") {
      ConfigRestHelper::WriteSettingValues(CallExternal(0, manager_, &ConfigManagerBase::GetLocalConfig),
                                           definitions, *out);
    } else if (path == "effective") {
      ConfigRestHelper::WriteEffectiveConfig(CallExternal(0, manager_, &ConfigManagerBase::GetEffectiveConfig),
                                             definitions, *out);
    } else if (path == "status") {
      ConfigRestHelper::WriteApplyStatus(CallExternal(0, manager_, &ConfigManagerBase::GetConfigStatus), *out);
    } else if (path == "list") {
      // Lists for a client, so hub-only settings are left out, in step with the origin that PUT
      // and DELETE validate against.
      ConfigRestHelper::WriteDefinitions(definitions, *out, ConfigOrigin::Client);
    } else {
      DefaultHttpHandler(path, headers, parameters, in, out);
    }
  }

  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override {
    if (path != "global" && path != "local") {
      DefaultHttpHandler(path, headers, parameters, in, out);
    }
    const Config::SettingDefinitionList definitions = Definitions();
    // Runs before anything is stored: an exception here fails the request as a whole, whereas a
    // bad value further down only becomes a status.
    ConfigRestHelper::ValidateKeys(parameters, definitions, ConfigOrigin::Client);
    SettingList requested;
    SettingList companions;
    ConfigRestHelper::ApplyStatusList statuses;
    ConfigRestHelper::CreateSettings(parameters, definitions, requested, companions, statuses);
    // Requested settings and companions go through the same member function, so both land in the
    // scope named by the path.
    auto set = path == "global" ? &ConfigManagerBase::SetGlobalConfig : &ConfigManagerBase::SetLocalConfig;
    // Either list can be empty, for instance when every value was refused; the manager is then not
    // called for it.
    if (!requested.empty()) {
      CallExternal(0, manager_, set, requested);
    }
    if (!companions.empty()) {
      CallExternal(0, manager_, set, companions);
    }
    // Refused values are reported in the body while the request itself succeeds, so a client has
    // to read the array to learn whether everything was stored.
    ConfigRestHelper::WriteSetErrors(statuses, *out);
  }

  void HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                  std::istream* in, std::ostream* out) override {
    if (path != "global" && path != "local") {
      DefaultHttpHandler(path, headers, parameters, in, out);
    }
    const Config::SettingDefinitionList definitions = Definitions();
    ConfigRestHelper::ValidateKeys(parameters, definitions, ConfigOrigin::Client);
    // The names are first turned into their declared spelling, so that "DATACACHE.SIZE" removes
    // what was stored as "DataCache.Size".
    CallExternal(0, manager_,
                 path == "global" ? &ConfigManagerBase::DeleteGlobalConfig : &ConfigManagerBase::DeleteLocalConfig,
                 ConfigRestHelper::GetSettingNames(parameters, definitions));
  }

 private:
  Config::SettingDefinitionList Definitions() {
    return CallExternal(0, manager_, &ConfigManagerBase::GetConfigList);
  }

  ActorRef manager_;
};

// Runs the handler above behind a real service with a manager of its own for each test, so that
// status codes and bodies are checked as a client sees them.
class ConfigRestTest : public ManagerFixture {
 protected:
  // Port 0 lets the system choose a free port, which keeps parallel runs from colliding; Request
  // asks the service for the actual number.
  ConfigRestTest() : service_("127.0.0.1", 0, "ConfigRestTest") {
    ManagerSetup setup;
    setup.definitions = RestDefinitions();
    setup.options.userCrypto = std::make_shared<TestUserCrypto>();
    setup.options.serverCrypto = std::make_shared<TestServerCrypto>(SharedRsaKey(), false);
    // The manager has to exist before the handler is built, since the handler is given the
    // reference to it, and the handler is registered before the service starts to take requests.
    MakeManager(setup);
    service_.RegisterHandler("config", std::make_shared<TestConfigRest>(manager_));
    service_.Start();
  }
  // Stops serving before the members and the base fixture are destroyed, because the handler works
  // on the fixture's manager.
  ~ConfigRestTest() override { service_.Stop(); }

  using Reply = RestCallTest::Reply;

  Reply Request(const std::string& method, const std::string& path,
                const RestCallTest::QueryParameters& query = {}) {
    // The first segment is the name the handler was registered under; the handler compares just
    // the rest, such as "global".
    return RestCallTest::Call(service_.GetPort(), method, "/config/" + path, query);
  }

  /// key -> value of a settings document.
  static std::map<std::string, std::string> Values(const std::string& json) {
    std::map<std::string, std::string> values;
    const Poco::JSON::Array::Ptr array = Parse(json).extract<Poco::JSON::Array::Ptr>();
    for (size_t i = 0; i < array->size(); ++i) {
      // A key that occurred twice would keep its last value, so this helper cannot reveal
      // duplicates.
      values[array->getObject(i)->getValue<std::string>("key")] =
          array->getObject(i)->getValue<std::string>("value");
    }
    return values;
  }

  RestfulService service_;
};

TEST_F(ConfigRestTest, SettingsAreSetListedAndDeletedOverHttp) {
  // Covers three kinds of key at once: one in the wrong case, one that brings a companion, and
  // "password", which is accepted without being stored as a setting or reported as an error.
  Reply put =
      Request("PUT", "global", {{"datacache.size", "5"}, {"FileSystem.MaxFsSize", "10"}, {"password", "pw"}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Parse(put.body).extract<Poco::JSON::Array::Ptr>()->size(), 0u);
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "5");
  // The companion was stored in the same scope although a client could not have set it by name.
  EXPECT_EQ(ValueOf("KelsumConfig", "dataLimit", Scope::GlobalOnly), "10");

  put = Request("PUT", "local", {{"DataCache.Mode", "fast"}});
  EXPECT_EQ(put.status, 200) << put.body;

  const Reply global = Request("GET", "global");
  EXPECT_EQ(global.status, 200);
  const std::map<std::string, std::string> values = Values(global.body);
  EXPECT_EQ(values.at("DataCache.Size"), "5");
  EXPECT_EQ(values.at("FileSystem.MaxFsSize"), "10");
  // It is stored, as checked above, but the settings document leaves out what is not editable.
  EXPECT_FALSE(values.contains("KelsumConfig.dataLimit")) << "not editable";
  // Comparing the whole map also shows that the global values do not appear in the local document.
  EXPECT_EQ(Values(Request("GET", "local").body), (std::map<std::string, std::string>{{"DataCache.Mode", "fast"}}));

  // The key has a different case from both the PUT and the declaration and still has to reach the
  // same stored setting.
  const Reply deleted = Request("DELETE", "global", {{"DATACACHE.SIZE", ""}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "<none>");
}

TEST_F(ConfigRestTest, RefusedValuesAreReportedAndRefusedKeysFailTheRequest) {
  // One refused and one valid value in the same request: the valid one must be stored all the
  // same.
  const Reply put = Request("PUT", "global", {{"DataCache.Size", "-3"}, {"DataCache.Mode", "kept"}});
  EXPECT_EQ(put.status, 200);
  const Poco::JSON::Array::Ptr errors = Parse(put.body).extract<Poco::JSON::Array::Ptr>();
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ(errors->getObject(0)->getValue<std::string>("errorCode"), "setting.validation.negativeValue");
  EXPECT_EQ(errors->getObject(0)->getValue<std::string>("key"), "DataCache.Size");
  EXPECT_EQ(ValueOf("DataCache", "Mode", Scope::GlobalOnly), "kept");
  EXPECT_EQ(ValueOf("DataCache", "Size", Scope::GlobalOnly), "<none>");

  // Refused keys, in contrast, give status 400 with the exception's message in the body.
  // Net.HubLimit is among them because the handler validates as a client.
  for (const auto& [method, name] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "Net.Fixed"}, {"PUT", "Net.HubLimit"}, {"PUT", "No.Such"}, {"DELETE", "Net.Fixed"}}) {
    const Reply refused = Request(method, "global", {{name, "1"}});
    EXPECT_EQ(refused.status, 400) << method << " " << name;
    EXPECT_NE(refused.body.find("Invalid key " + name), std::string::npos) << refused.body;
  }
  // A PUT without parameters fails in ValidateKeys and is answered like a bad key.
  EXPECT_EQ(Request("PUT", "global").status, 400);
  EXPECT_EQ(ValueOf("Net", "Fixed", Scope::GlobalOnly), "<none>");
}

TEST_F(ConfigRestTest, SecretsNeverComeBackInTheClear) {
  const Reply put = Request("PUT", "global", {{"Net.Password", "hunter2"}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The manager does hold the real password, so the searches below would find it if a document let
  // it through.
  EXPECT_EQ(ValueOf("Net", "Password", Scope::GlobalOnly), "hunter2");
  // Covers every document that HttpGet can write, including those that are not expected to hold
  // values at all.
  for (const char* path : {"global", "effective", "local", "list", "status"}) {
    const Reply reply = Request("GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body.find("hunter2"), std::string::npos) << path << ": " << reply.body;
  }
  // The key is still listed, so a client can see that a password is set without seeing which.
  EXPECT_EQ(Values(Request("GET", "global").body).at("Net.Password"), "<encrypted>");
}

TEST_F(ConfigRestTest, ListsDefinitionsEffectiveValuesAndStatuses) {
  auto state = std::make_shared<ComponentState>();
  // The component reports a failure that also needs a restart, which checks that the two flags are
  // carried independently.
  state->statuses = {{"DataCache.Size", {true, "too big", "Setting.Validation.Generic", true}}};
  MakeConfigurable("DataCache", state);
  // The component must be registered with the manager before its status and effective values are
  // requested below.
  CallExternal(0, manager_, &ConfigManagerBase::RegisterActor, std::string("DataCache"));
  Request("PUT", "global", {{"DataCache.Size", "7"}});

  const Poco::JSON::Array::Ptr list = Parse(Request("GET", "list").body).extract<Poco::JSON::Array::Ptr>();
  std::vector<std::string> keys;
  for (size_t i = 0; i < list->size(); ++i) {
    keys.push_back(list->getObject(i)->getValue<std::string>("key"));
  }
  // A missing key makes find return end, so the first check demands presence and the three after
  // it absence.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "DataCache.Size"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "Net.Fixed"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "Net.HubLimit"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "ConfigBootstrap.commonConfigKey"), keys.end());

  const Poco::JSON::Array::Ptr effective = Parse(Request("GET", "effective").body).extract<Poco::JSON::Array::Ptr>();
  // Without this flag the checks inside the loop would pass unnoticed if the entry were missing
  // from the document.
  bool seen = false;
  for (size_t i = 0; i < effective->size(); ++i) {
    const Poco::JSON::Object::Ptr entry = effective->getObject(i);
    if (entry->getValue<std::string>("key") == "DataCache.Size") {
      EXPECT_EQ(entry->getValue<std::string>("effective"), "7");
      // The declared default is reported unchanged next to the value that was just set.
      EXPECT_EQ(entry->getValue<std::string>("default"), "100");
      seen = true;
    }
    if (entry->getValue<std::string>("key") == "Net.HubLimit") {
      EXPECT_TRUE(entry->isNull("effective")) << "no component reports it";
      EXPECT_EQ(entry->getValue<std::string>("evalDefault"), "0");
    }
  }
  EXPECT_TRUE(seen);

  const Poco::JSON::Object::Ptr status = Parse(Request("GET", "status").body).extract<Poco::JSON::Object::Ptr>();
  const Poco::JSON::Array::Ptr statuses = status->getArray("applyStatus");
  // One component with one status is registered, so exactly one entry is expected, under the
  // message name "applyError".
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ(statuses->getObject(0)->getValue<std::string>("applyError"), "too big");
  EXPECT_EQ(statuses->getObject(0)->getValue<bool>("restartNeeded"), true);

  // A path that HttpGet does not know goes to the default handler, which answers with 405 and not
  // with 404.
  EXPECT_EQ(Request("GET", "nothing").status, 405);
}

}  // namespace
}  // namespace config_test

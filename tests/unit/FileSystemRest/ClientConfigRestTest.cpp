// The route "config" over real HTTP: the client configuration manager of
// the real chain behind its entry point, proofs checked by the signed-in
// administrator's user session against the web service for tests, and the
// change events of the client's telemetry actor uploaded to that service.
#include "FileSystem/Rest/ClientConfigRest.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdminSession.h"
#include "FileStoreChain.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Client/Audit/AuditDirCreator.h"
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"
#include "RestRouteChain.h"

namespace {

using rest_test::Headers;
using rest_test::Keys;
using rest_test::Parameters;
using rest_test::ParseArray;
using rest_test::ParseObject;
using rest_test::Reply;

constexpr char kExtensions[] = "FileSystem.LockingExtensions";
constexpr char kCacheSize[] = "DataCache.Size";

/// An event as the web service took it: its name, its source and its
/// properties.
struct Event {
  std::string name;
  std::string source;
  std::map<std::string, std::string> properties;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
  out << event.name << " (" << event.source << ")";
  for (const auto& [key, value] : event.properties) {
    out << " " << key << "=" << value;
  }
  return out;
}

class ClientConfigRestTest : public rest_test::RestRouteChain {
 protected:
  void SetUp() override {
    RestRouteChain::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    chain_test::FileStoreChain& chain = Client().Chain();
    admin_ = std::make_unique<rest_test::AdminSession>(chain.System());
    admin_->Start(chain.MetaStore(), chain.ConfigManager(), Client().Node());
    Route("config", std::make_shared<ClientConfigRest>(
                        ClientConfigEntryPoint(chain.ConfigManager(), Client().Actor(), admin_->Authorizer(),
                                               AddAuditDirCryptoKeySetting),
                        admin_->Telemetry()));
  }

  void TearDown() override {
    RestRouteChain::TearDown();
    admin_.reset();
  }

  Parameters WithToken(Parameters parameters) {
    parameters.emplace_back("workspaceAccessToken", admin_->Token());
    return parameters;
  }

  /// The layer's settings as the route lists them.
  std::map<std::string, std::string> Layer(const std::string& layer) {
    const Poco::JSON::Array::Ptr settings = ParseArray(Ok("GET", "config/" + layer));
    std::map<std::string, std::string> values;
    for (unsigned i = 0; i < settings->size(); ++i) {
      const Poco::JSON::Object::Ptr setting = settings->getObject(i);
      EXPECT_EQ(Keys(setting), (std::vector<std::string>{"key", "value"}));
      values[setting->getValue<std::string>("key")] = setting->getValue<std::string>("value");
    }
    return values;
  }

  std::optional<std::string> Value(const std::string& layer, const std::string& key) {
    const std::map<std::string, std::string> values = Layer(layer);
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  }

  Reply Put(const std::string& layer, const Parameters& parameters, const Headers& headers = {}) {
    return SendFull("PUT", "config/" + layer, parameters, headers, "");
  }

  /// Every event the web service took, once the telemetry actor has
  /// uploaded all it held and stopped.
  std::vector<Event> UploadedEvents() {
    admin_->StopTelemetry();
    std::vector<Event> events;
    for (const Poco::JSON::Object::Ptr& record : admin_->Events()) {
      Event event;
      event.name = record->getValue<std::string>("eventName");
      event.source = record->getValue<std::string>("daemonEventSource");
      const Poco::JSON::Object::Ptr data = record->getObject("customData");
      for (const std::string& key : Keys(data)) {
        event.properties[key] = data->getValue<std::string>(key);
      }
      events.push_back(std::move(event));
    }
    return events;
  }

  std::unique_ptr<rest_test::AdminSession> admin_;
};

TEST_F(ClientConfigRestTest, EachLayerIsReadChangedAndDeletedByItsRoute) {
  for (const std::string layer : {"global", "local"}) {
    SCOPED_TRACE(layer);
    const std::map<std::string, std::string> before = Layer(layer);
    const Reply put = Put(layer, WithToken({{"filesystem.lockingextensions", "pdf,doc"}}));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(ParseArray(put.body)->size(), 0u) << put.body;
    std::map<std::string, std::string> after = before;
    after[kExtensions] = "pdf,doc";
    EXPECT_EQ(Layer(layer), after) << "stored under the definition's own name";

    const Reply removed = SendFull("DELETE", "config/" + layer,
                                   WithToken({{"FILESYSTEM.LockingExtensions", "values are ignored"}}), {}, "");
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.body, "");
    EXPECT_EQ(Layer(layer), before);
  }
}

TEST_F(ClientConfigRestTest, TheDocumentsOfDefinitionsEffectiveValuesAndStatusesHaveTheirMembers) {
  ASSERT_EQ(Put("local", WithToken({{kExtensions, "pdf"}})).status, 200);
  const Poco::JSON::Array::Ptr list = ParseArray(Ok("GET", "config/list"));
  std::map<std::string, Poco::JSON::Object::Ptr> listed;
  for (unsigned i = 0; i < list->size(); ++i) {
    const Poco::JSON::Object::Ptr definition = list->getObject(i);
    EXPECT_EQ(Keys(definition),
              (std::vector<std::string>{"description", "edit", "effect", "key", "typeDescription"}));
    const std::string edit = definition->getValue<std::string>("edit");
    EXPECT_TRUE(edit == "Yes" || edit == "Admin") << edit;
    listed[definition->getValue<std::string>("key")] = definition;
  }
  ASSERT_EQ(listed.count(kCacheSize), 1u);
  EXPECT_EQ(listed.at(kCacheSize)->getValue<std::string>("effect"), "Immediate");
  EXPECT_EQ(listed.count("DataCache.Enabled"), 0u) << "not editable";

  const Poco::JSON::Array::Ptr effective = ParseArray(Ok("GET", "config/effective"));
  std::map<std::string, Poco::JSON::Object::Ptr> values;
  for (unsigned i = 0; i < effective->size(); ++i) {
    const Poco::JSON::Object::Ptr value = effective->getObject(i);
    EXPECT_EQ(Keys(value), (std::vector<std::string>{"default", "effective", "evalDefault", "key"}));
    values[value->getValue<std::string>("key")] = value;
  }
  EXPECT_EQ(values.count("DataCache.Enabled"), 0u);
  ASSERT_EQ(values.count(kExtensions), 1u);
  EXPECT_EQ(values.at(kExtensions)->getValue<std::string>("effective"), "pdf");
  // A setting that nobody set and nobody evaluates has no effective value.
  ASSERT_EQ(values.count("FileSystem.IoTimeout"), 1u);
  EXPECT_TRUE(values.at("FileSystem.IoTimeout")->isNull("effective"));
  EXPECT_EQ(values.at("FileSystem.IoTimeout")->getValue<std::string>("evalDefault"),
            values.at("FileSystem.IoTimeout")->getValue<std::string>("default"));

  const Poco::JSON::Object::Ptr status = ParseObject(Ok("GET", "config/status"));
  EXPECT_EQ(Keys(status), (std::vector<std::string>{"applyStatus"}));
  const Poco::JSON::Array::Ptr statuses = status->getArray("applyStatus");
  ASSERT_FALSE(statuses.isNull());
  for (unsigned i = 0; i < statuses->size(); ++i) {
    EXPECT_EQ(Keys(statuses->getObject(i)),
              (std::vector<std::string>{"applyError", "errorCode", "key", "restartNeeded"}));
  }
}

TEST_F(ClientConfigRestTest, ARefusedValueIsListedWhileTheOthersAreApplied) {
  const Reply mixed = Put("local", WithToken({{kCacheSize, "-5"}, {kExtensions, "zip"}}));
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  const Poco::JSON::Array::Ptr failures = ParseArray(mixed.body);
  ASSERT_EQ(failures->size(), 1u);
  const Poco::JSON::Object::Ptr failure = failures->getObject(0);
  EXPECT_EQ(Keys(failure), (std::vector<std::string>{"errorCode", "errorMessage", "key"}));
  EXPECT_EQ(failure->getValue<std::string>("key"), kCacheSize);
  EXPECT_EQ(failure->getValue<std::string>("errorCode").rfind("setting.validation.", 0), 0u) << mixed.body;
  EXPECT_FALSE(failure->getValue<std::string>("errorMessage").empty());
  EXPECT_EQ(Value("local", kExtensions), "zip");

  // Writes that write nothing need no proof.
  const Reply allFailed = Put("local", {{kCacheSize, "lots"}});
  EXPECT_EQ(allFailed.status, 200) << allFailed.body;
  EXPECT_EQ(ParseArray(allFailed.body)->size(), 1u);
  const Reply onlyToken = Put("local", {{"workspaceAccessToken", "not a token"}});
  EXPECT_EQ(onlyToken.status, 200) << onlyToken.body;
  EXPECT_EQ(ParseArray(onlyToken.body)->size(), 0u);
}

TEST_F(ClientConfigRestTest, ABadRequestGetsItsStatusAndTextAndChangesNothing) {
  ASSERT_EQ(Put("local", WithToken({{kExtensions, "pdf"}})).status, 200);
  ASSERT_EQ(Put("global", WithToken({{kExtensions, "doc"}})).status, 200);
  const std::map<std::string, std::string> local = Layer("local");
  const std::map<std::string, std::string> global = Layer("global");
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    Parameters parameters;
    Headers headers;
    int status;
    std::string body;  // empty: not compared
  };
  const std::string notImplemented = "This operation is not implemented.";
  const std::string token = admin_->Token();
  const std::vector<Case> cases = {
      {"a PUT without parameters", "PUT", "config/local", {}, {}, 400, "Missing keys."},
      {"a DELETE without parameters", "DELETE", "config/global", {}, {}, 400, "Missing keys."},
      {"an unknown setting",
       "PUT",
       "config/local",
       {{kExtensions, "x"}, {"Foo.Bar", "1"}, {"workspaceAccessToken", token}},
       {},
       400,
       "Invalid key Foo.Bar"},
      {"a setting that is not editable",
       "PUT",
       "config/local",
       {{"DataCache.Enabled", "0"}, {"workspaceAccessToken", token}},
       {},
       400,
       "Invalid key DataCache.Enabled"},
      {"a delete of an unknown setting",
       "DELETE",
       "config/global",
       {{"Foo.Bar", ""}, {"workspaceAccessToken", token}},
       {},
       400,
       "Invalid key Foo.Bar"},
      {"the token's name in other letters",
       "PUT",
       "config/local",
       {{kExtensions, "x"}, {"WorkspaceAccessToken", token}},
       {},
       400,
       "Invalid key WorkspaceAccessToken"},
      {"no token",
       "PUT",
       "config/global",
       {{kExtensions, "x"}},
       {},
       400,
       "Empty required parameter 'workspaceAccessToken' is not allowed!"},
      {"an empty token on a delete",
       "DELETE",
       "config/global",
       {{kExtensions, ""}, {"workspaceAccessToken", ""}},
       {},
       400,
       "Empty required parameter 'workspaceAccessToken' is not allowed!"},
      {"a token the session refuses",
       "PUT",
       "config/global",
       {{kExtensions, "x"}, {"workspaceAccessToken", "forged"}},
       {},
       400,
       ""},
      {"a token of another member, which the web service knows",
       "PUT",
       "config/global",
       {{kExtensions, "x"}, {"workspaceAccessToken", admin_->OtherMemberToken("other.member@example.com")}},
       {},
       400,
       "Invalid workspace token"},
      {"a request source nobody knows",
       "PUT",
       "config/local",
       {{kExtensions, "x"}, {"workspaceAccessToken", token}},
       {{"Orvik-Request-Source", "Tray"}},
       400,
       "Unknown http request source: Tray"},
      {"a layer in capitals", "GET", "config/Global", {}, {}, 405, notImplemented},
      {"another sub-path",
       "PUT",
       "config/both",
       {{kExtensions, "x"}, {"workspaceAccessToken", token}},
       {},
       405,
       notImplemented},
      {"POST",
       "POST",
       "config/local",
       {{kExtensions, "x"}, {"workspaceAccessToken", token}},
       {},
       405,
       notImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = SendFull(c.method, c.path, c.parameters, c.headers, "");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(Layer("local"), local);
    EXPECT_EQ(Layer("global"), global);
  }
}

TEST_F(ClientConfigRestTest, EachSettingWrittenIsAnEventAtTheWebService) {
  const std::optional<std::string> oldSize = Value("local", kCacheSize);
  const Headers cli = {{"Orvik-Request-Source", "Cli"}};
  const Reply first = Put("local", WithToken({{"datacache.size", "200"}, {kExtensions, "pdf,doc"}}), cli);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(ParseArray(first.body)->size(), 0u) << first.body;
  ASSERT_EQ(Put("local", WithToken({{kExtensions, "doc, xls"}})).status, 200);
  ASSERT_EQ(Put("local", WithToken({{kExtensions, "DOC, XLS"}}), {{"Orvik-Request-Source", "DesktopClient"}}).status,
            200);
  ASSERT_EQ(Put("local", WithToken({{kCacheSize, "-1"}})).status, 200) << "a refused value is no change";
  // The remote cache's location, as a client that has one defines it.
  CallExternal(0, Client().Chain().ConfigManager(), &ConfigManagerBase::RegisterDefinitions,
               Config::GetRemoteCacheSettings());
  ASSERT_EQ(Put("global", WithToken({{"trevane.location", "cache.example:7000"}})).status, 200);
  ASSERT_EQ(SendFull("DELETE", "config/local", WithToken({{kExtensions, ""}}), {}, "").status, 200);

  std::map<std::string, std::string> cacheSize = {{"newCacheSize", "200"}, {"settingType", "Local"}};
  if (oldSize) {
    cacheSize["oldCacheSize"] = *oldSize;
  }
  const auto changed = [](const std::string& name, const std::string& source) {
    return Event{"SettingChanged", source, {{"settingName", name}, {"settingType", "Local"}}};
  };
  const auto extension = [](const std::string& change, const std::string& name, const std::string& source) {
    return Event{"LockingExtensionChanged", source, {{"changeType", change}, {"extensionName", name}}};
  };
  const std::vector<Event> expected = {
      changed(kCacheSize, "Cli"),
      Event{"CacheSizeChanged", "Cli", cacheSize},
      changed(kExtensions, "Cli"),
      extension("Add", "pdf", "Cli"),
      extension("Add", "doc", "Cli"),
      changed(kExtensions, "DirectRest"),
      extension("Add", " xls", "DirectRest"),
      extension("Remove", "pdf", "DirectRest"),
      // The same extensions in other letters are no change of them.
      changed(kExtensions, "DesktopClient"),
      Event{"SettingChanged", "DirectRest", {{"settingName", "Trevane.Location"}, {"settingType", "Global"}}},
      Event{"TrevaneConfigurationChanged",
            "DirectRest",
            {{"Location", "cache.example:7000"}, {"SettingType", "Global"}}},
  };
  EXPECT_EQ(UploadedEvents(), expected);
  EXPECT_EQ(Value("local", kCacheSize), "200");
}

TEST_F(ClientConfigRestTest, WithTheTelemetryActorGoneAWriteSucceedsAndSendsNothing) {
  admin_->StopTelemetry();
  const size_t uploads = admin_->Web().TelemetryBodies().size();
  const Reply reply = Put("global", WithToken({{kExtensions, "pdf"}}));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Value("global", kExtensions), "pdf");
  EXPECT_EQ(admin_->Web().TelemetryBodies().size(), uploads);
}

}  // namespace

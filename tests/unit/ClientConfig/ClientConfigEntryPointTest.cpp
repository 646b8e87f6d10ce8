/*
 * Runs ClientConfigEntryPoint against a fake manager actor, a recording authorizer and an audit
 * callback that write to one shared event log. The tests compare that log with an expected
 * sequence, so the order of lookups, credential requests, authorization, store and report is what
 * they pin down. Shared flags let a test make the manager refuse a change or make the report step
 * fail. Reading the log also empties it, so an expectation covers what happened since the last
 * read.
 */
#include "ConfigManager/Client/ClientConfigEntryPoint.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "LogCapture.h"
#include "TestDeadline.h"

namespace {

using Config::Setting;
using Config::SettingDefinition;
using Config::SettingList;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// What happened, in order, on whichever thread.
class Events {
 public:
  // The lock is needed because the fake manager is an actor on the pool's dispatcher, while other
  // writers are called by the entry point.
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Leaves the log empty, so a test with several calls can check them one after another. Events
  // nobody took stay in the log and show up in the next expectation.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Joins without spaces: Net.Host and Net.Client become "Net.Host,Net.Client". An empty list gives
// an empty text, which is why an event such as "SetLocal " ends in a blank.
std::string Names(const SettingList& settings) {
  std::string text;
  for (const Setting& setting : settings) {
    text += (text.empty() ? "" : ",") + setting.GetFullName();
  }
  return text;
}

// The same joining for the delete calls, which carry names instead of settings. The names are kept
// as given, so a change of case or order on the way to the manager would show.
std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ",") + name;
  }
  return text;
}

// Reads a report's details back as one string per tuple element, in tuple order, so the recorded
// event also proves the order of the details.
std::vector<std::string> Texts(const ConstTuple& details) {
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < details.Size(); ++i) {
    texts.push_back(details.Get(i).TextAsString());
  }
  return texts;
}

/// A configuration manager that knows a few definitions and records the
/// calls the entry point makes.
class FakeManager : public CallableActor<ConfigManagerBase> {
 public:
  // Both arguments are shared with the fixture, because the actor is built inside the actor system
  // and the test has no other handle to flip the flag or read the events.
  FakeManager(std::shared_ptr<Events> events, std::shared_ptr<bool> failChanges)
      : events_(std::move(events)), failChanges_(std::move(failChanges)) {
    // Only the edit right and the encryption kind vary between the definitions, since these decide
    // whether a change needs credentials and whether its value is masked in a report.
    auto define = [](const std::string& target, const std::string& name, Edit edit, Encryption encryption) {
      return SettingDefinition(target, name, TupleElement(std::string()), SettingDefinition::Effect::Immediate, edit,
                               0, encryption, 3, "d", "t", {}, {}, {});
    };
    // Covers the None, Common, Client, Server and Hidden encryption kinds, plus one setting that
    // needs an admin. ReadsPassTheManagersAnswers expects eight definitions, so adding one here
    // means changing that number too.
    builder_.AddDefinitions({
        define("Net", "Host", Edit::Yes, Encryption::None),
        define("Net", "Admin", Edit::Admin, Encryption::None),
        define("Net", "Common", Edit::Yes, Encryption::Common),
        define("Net", "Client", Edit::Yes, Encryption::Client),
        define("Net", "Server", Edit::Yes, Encryption::Server),
        define("Net", "Hidden", Edit::Yes, Encryption::Hidden),
        define("Audit", "FsEvents", Edit::Yes, Encryption::None),
        define("FileSystem", "AuditDirCryptoKey", Edit::No, Encryption::Client),
    });
  }

  void RegisterDefinitions(const Config::SettingDefinitionList&) override {}
  void RegisterDefinitionsForVersion(KelsumVersion) override {}
  std::vector<SettingDefinition> GetConfigList() override {
    events_->Add("GetConfigList");
    std::vector<SettingDefinition> list;
    for (const auto& [key, definition] : builder_.GetDefinitions()) {
      list.push_back(definition);
    }
    return list;
  }
  // This overload logs a blank between target and name, "definition Net Host", while the full-name
  // overload logs a dot, "definition Net.Host". The expectations rely on this to tell the admin
  // check of a set from the building of report details.
  SettingDefinition GetDefinition(const std::string& target, const std::string& name) override {
    events_->Add("definition " + target + " " + name);
    return builder_.GetDefinition(target, name);
  }
  SettingDefinition GetDefinition(const std::string& fullName) override {
    // Logged before the lookup, so a name the builder does not know still leaves its event.
    events_->Add("definition " + fullName);
    return builder_.GetDefinition(fullName);
  }
  SettingList RegisterActor(const std::string&) override { return {}; }
  SettingList RegisterActorForTargets(const std::string&, const std::vector<std::string>&) override { return {}; }
  SettingList RegisterObserver(const std::string&, const std::string&) override { return {}; }
  // The four change calls store nothing and record names without values. What a change did is
  // therefore visible in the event log, not through the getters.
  void SetLocalConfig(const SettingList& settings) override { Change("SetLocal " + Names(settings)); }
  void SetGlobalConfig(const SettingList& settings) override { Change("SetGlobal " + Names(settings)); }
  void DeleteLocalConfig(const std::vector<std::string>& names) override { Change("DeleteLocal " + Joined(names)); }
  void DeleteGlobalConfig(const std::vector<std::string>& names) override {
    Change("DeleteGlobal " + Joined(names));
  }
  // The getters return fixed answers that differ from each other ("h", "local", "global"), so an
  // entry point method that asked the wrong getter would be noticed.
  Config::EffectiveConfigMap GetEffectiveConfig() override {
    Config::EffectiveConfigMap map;
    map["Net.Host"].evalDefault = "h";
    return map;
  }
  Config::ExtendedSettingList GetLocalConfig() override {
    return {
        Config::ExtendedSetting(Setting("Net.Host", std::string("local")), Config::ExtendedSetting::Scope::Local)};
  }
  Config::ExtendedSettingList GetGlobalConfig() override {
    return {
        Config::ExtendedSetting(Setting("Net.Host", std::string("global")), Config::ExtendedSetting::Scope::Global)};
  }
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetConfigStatus() override {
    return {{"Net.Host", Config::ConfigApplyStatus{true, "broken", "E1", false}}};
  }
  SettingList GetTargetSettings(const std::string&) override { return {}; }
  Setting GetTargetSetting(const std::string& target, const std::string& name) override {
    return Setting(target + "." + name, std::string());
  }
  bool GetSetting(const std::string&, const std::string&, GetSettingScope, Setting*) override { return false; }

 private:
  // The event is added before the flag is looked at, so a refused change still appears in the log.
  // Tests of a refusal must look for the missing report, not for a missing "SetLocal".
  void Change(const std::string& event) {
    events_->Add(event);
    // A plain bool, so a test may change it only while no call to the manager is running.
    if (*failChanges_) {
      ORVIK_THROW(InvalidArgumentException("Trying to set global only setting locally. Use --global option."));
    }
  }

  std::shared_ptr<Events> events_;
  std::shared_ptr<bool> failChanges_;
  Config::ConfigSettingsBuilder builder_;
};

/// Accepts the token "good" and the password "admin"; records what it
/// checks and reports.
class RecordingAuthorizer : public Auth::EntryPointAuthorizer {
 public:
  RecordingAuthorizer(std::shared_ptr<Events> events, std::shared_ptr<std::atomic<bool>> failReports)
      : events_(std::move(events)), failReports_(std::move(failReports)) {}

  void Authorize(const AuthorizationParams& params) const override {
    // The visitor is instantiated for each credential type of the variant. decay_t strips the
    // const reference so that the comparison with PasswordAuthorization can match; a type that is
    // not a password must have a workspaceAccessToken member to compile.
    const bool accepted = std::visit(
        [](const auto& credentials) {
          using T = std::decay_t<decltype(credentials)>;
          if constexpr (std::is_same_v<T, PasswordAuthorization>) {
            return credentials.password == "admin";
          } else {
            return credentials.workspaceAccessToken == "good";
          }
        },
        params);
    // Recorded before the throw, so a refusal can be placed in the sequence of events.
    events_->Add(accepted ? "authorized" : "refused");
    if (!accepted) {
      ORVIK_THROW(AuthorizationException("Access denied"));
    }
  }
  void ReportOperation(const std::optional<EntryPointOperation>& operation) const override {
    // Tested first, so a failing report leaves "report failed" in the log and nothing about the
    // operation's details.
    if (*failReports_) {
      events_->Add("report failed");
      ORVIK_THROW(IoException("Telemetry records could not be stored"));
    }
    // An authorized run may have no operation to report. It is logged as "report none" to keep it
    // apart from an operation with an empty details tuple, which gives "report SetConfig:".
    if (!operation) {
      events_->Add("report none");
      return;
    }
    std::string text = "report " + operation->name + ":";
    // The brackets keep the details apart even if one contains blanks or commas: two of them read
    // "report SetConfig: [Net.Admin: x] [Net.Host: y]".
    for (const std::string& detail : Texts(operation->details)) {
      text += " [" + detail + "]";
    }
    events_->Add(text);
  }

 private:
  std::shared_ptr<Events> events_;
  std::shared_ptr<std::atomic<bool>> failReports_;
};

// Wires the entry point to the fakes. The shared log and flags are declared before the actor
// system, so they already exist when the constructor body creates the manager and hands them over.
class ClientConfigEntryPointTest : public ::testing::Test {
 protected:
  ClientConfigEntryPointTest()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    // The factory captures copies of the shared pointers instead of the fixture, so the fake
    // manager keeps its log and flag alive by itself.
    manager_ =
        system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager",
                              [events = events_, fail = failChanges_] { return new FakeManager(events, fail); });
    entryPoint_ = std::make_unique<ClientConfigEntryPoint>(
        manager_, nullptr, std::make_shared<RecordingAuthorizer>(events_, failReports_),
        [events = events_](const ActorRef&, const std::vector<Setting>& settings) {
          events->Add("audit " + Names(settings));
          // Works on a copy and loops over the input, so appending cannot invalidate the
          // iteration. With Audit.FsEvents set to "1" the list grows by the 32-byte key setting;
          // with other values it comes back unchanged.
          std::vector<Setting> result = settings;
          for (const Setting& setting : settings) {
            if (setting.GetFullName() == "Audit.FsEvents" && setting.GetStringValue() == "1") {
              result.push_back(Setting("FileSystem.AuditDirCryptoKey", std::string(32, 'k')));
            }
          }
          return result;
        });
  }
  // The body runs before the members are destroyed, so the actors are stopped while the entry
  // point, the log and the flags still exist.
  ~ClientConfigEntryPointTest() override { system_.Stop(test_support::kDeadline); }

  // A provider that hands over the token and counts its calls.
  AuthorizationProvider Token(const std::string& token) {
    // Logs at the moment the entry point asks for credentials, not when the provider is made. A
    // missing "provider" event therefore proves that nobody asked. It captures the fixture and
    // must not outlive it.
    return [this, token] {
      events_->Add("provider");
      return AuthorizationParams(WorkspaceTokenAuthorization{SecureString(token)});
    };
  }

  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<bool> failChanges_ = std::make_shared<bool>(false);
  std::shared_ptr<std::atomic<bool>> failReports_ = std::make_shared<std::atomic<bool>>(false);
  ActorSystem system_;
  ActorRef manager_;
  std::unique_ptr<ClientConfigEntryPoint> entryPoint_;
};

// Makes a string setting from literals, sparing the callers an explicit std::string around the
// value.
Setting Text(const std::string& fullName, const std::string& value) { return Setting(fullName, value); }

TEST_F(ClientConfigEntryPointTest, OrdinaryLocalChangesNeedNoCredentials) {
  // The provider is an empty std::function, which would throw if called, so passing here proves
  // that credentials were not requested. Net.Client is encrypted but editable by everyone:
  // encryption alone does not demand authorization.
  entryPoint_->SetLocalConfig(AuthorizationProvider(), {Text("Net.Host", "a"), Text("Net.Client", "secret")});
  EXPECT_THAT(events_->Take(),
              ElementsAre("definition Net Host", "definition Net Client", "SetLocal Net.Host,Net.Client"));
  // A delete has only full names, so its admin check uses the dotted lookup, unlike the check of a
  // set.
  entryPoint_->DeleteLocalConfig(AuthorizationProvider(), {"Net.Host"});
  EXPECT_THAT(events_->Take(), ElementsAre("definition Net.Host", "DeleteLocal Net.Host"));
  // Empty lists reach the manager as they are.
  entryPoint_->SetLocalConfig(AuthorizationProvider(), {});
  entryPoint_->DeleteLocalConfig(AuthorizationProvider(), {});
  EXPECT_THAT(events_->Take(), ElementsAre("SetLocal ", "DeleteLocal "));
}

TEST_F(ClientConfigEntryPointTest, AdminEditableLocalChangeIsAuthorisedAndReported) {
  entryPoint_->SetLocalConfig(Token("good"),
                              {Text("Net.Admin", "x"), Text("Net.Host", "y"), Text("Net.Common", "pw")});
  // The admin check stops at the first admin setting; the details look up
  // every setting by full name.
  EXPECT_THAT(events_->Take(), ElementsAre("definition Net Admin", "definition Net.Admin", "definition Net.Host",
                                           "definition Net.Common", "provider", "authorized",
                                           "SetLocal Net.Admin,Net.Host,Net.Common",
                                           "report SetConfig: [Net.Admin: x] [Net.Host: y] [Net.Common: "
                                           "<encrypted>]"));
  // The check stops at Net.Admin and the details of a delete are the bare names. Net.Unknown is
  // therefore never looked up and reaches both the manager and the report.
  entryPoint_->DeleteLocalConfig(Token("good"), {"Net.Admin", "Net.Unknown"});
  EXPECT_THAT(events_->Take(),
              ElementsAre("definition Net.Admin", "provider", "authorized", "DeleteLocal Net.Admin,Net.Unknown",
                          "report DeleteConfig: [Net.Admin] [Net.Unknown]"));
}

// The setting is changed once the manager took it: a record that cannot be
// stored afterwards does not turn the change into a failure.
TEST_F(ClientConfigEntryPointTest, AChangeThatTookEffectSucceedsWhenItsRecordCannotBeStored) {
  LogCapture capture("EntryPointAuthorizer");
  *failReports_ = true;
  EXPECT_NO_THROW(entryPoint_->SetLocalConfig(Token("good"), {Text("Net.Admin", "x")}));
  // The order matters: "SetLocal" comes before "report failed", so by then the manager has already
  // accepted the change and an exception would mislead the caller.
  EXPECT_THAT(events_->Take(), ElementsAre("definition Net Admin", "definition Net.Admin", "provider", "authorized",
                                           "SetLocal Net.Admin", "report failed"));
  EXPECT_EQ(capture.Count(4, "The operation SetConfig took effect, but its record could not be stored"), 1)
      << capture.Joined();
  EXPECT_EQ(capture.Count("x"), 0) << "no setting value reaches the log";
}

TEST_F(ClientConfigEntryPointTest, AdminChangeWithoutCredentialsChangesNothing) {
  // Net.Host stands first on purpose: one admin setting anywhere in the list makes the whole call
  // need credentials. Calling the empty provider is what raises bad_function_call.
  EXPECT_THROW(entryPoint_->SetLocalConfig(AuthorizationProvider(), {Text("Net.Host", "a"), Text("Net.Admin", "b")}),
               std::bad_function_call);
  EXPECT_THROW(entryPoint_->SetLocalConfig(Token("bad"), {Text("Net.Admin", "b")}), AuthorizationException);
  // Takes the events of both failed calls together; neither may have reached the store or the
  // report.
  for (const std::string& event : events_->Take()) {
    EXPECT_FALSE(event.starts_with("SetLocal")) << event;
    EXPECT_FALSE(event.starts_with("report")) << event;
  }
}

TEST_F(ClientConfigEntryPointTest, GlobalSetAuthorisesTwiceAroundTheAuditStep) {
  // The first run authorizes the audit step and reports no operation. The details are built after
  // it, because that step may add settings: here two go in, and three are looked up, stored and
  // reported. The second run authorizes the store itself.
  entryPoint_->SetGlobalConfig(Token("good"), {Text("Audit.FsEvents", "1"), Text("Net.Host", "h")});
  EXPECT_THAT(events_->Take(), ElementsAre("provider", "authorized", "audit Audit.FsEvents,Net.Host", "report none",
                                           "definition Audit.FsEvents", "definition Net.Host",
                                           "definition FileSystem.AuditDirCryptoKey", "provider", "authorized",
                                           "SetGlobal Audit.FsEvents,Net.Host,FileSystem.AuditDirCryptoKey",
                                           "report SetConfig: [Audit.FsEvents: 1] [Net.Host: h] "
                                           "[FileSystem.AuditDirCryptoKey: <encrypted>]"));
  // An empty list is no shortcut: both authorizations still happen, and the report simply has no
  // details.
  entryPoint_->SetGlobalConfig(Token("good"), {});
  EXPECT_THAT(events_->Take(), ElementsAre("provider", "authorized", "audit ", "report none", "provider",
                                           "authorized", "SetGlobal ", "report SetConfig:"));
}

TEST_F(ClientConfigEntryPointTest, GlobalDeleteIsAuthorisedOnceWithoutLookups) {
  // The odd case and the unknown name pass through unchanged, because a global delete does no
  // lookup that could correct or reject them.
  entryPoint_->DeleteGlobalConfig(Token("good"), {"net.host", "No.Such"});
  EXPECT_THAT(events_->Take(), ElementsAre("provider", "authorized", "DeleteGlobal net.host,No.Such",
                                           "report DeleteConfig: [net.host] [No.Such]"));
  entryPoint_->DeleteGlobalConfig(Token("good"), {});
  EXPECT_THAT(events_->Take(), ElementsAre("provider", "authorized", "DeleteGlobal ", "report DeleteConfig:"));
}

TEST_F(ClientConfigEntryPointTest, ProtectedKindsAreMaskedInReports) {
  entryPoint_->SetGlobalConfig(Token("good"),
                               {Text("Net.Client", "c1"), Text("Net.Common", "c2"), Text("Net.Hidden", "c5"),
                                Text("Net.Server", "c3"), Text("Net.Host", "c4")});
  const std::vector<std::string> events = events_->Take();
  // The report is the last event of a successful set, so the earlier ones can be ignored. Its
  // details follow the order of the call, not the order of the definitions.
  EXPECT_EQ(events.back(),
            "report SetConfig: [Net.Client: <encrypted>] [Net.Common: <encrypted>] [Net.Hidden: "
            "<encrypted>] [Net.Server: c3] [Net.Host: c4]");
}

TEST_F(ClientConfigEntryPointTest, FailuresPropagateAndAreNotReported) {
  // A refusal in the second run comes after the audit step, before the store.
  int calls = 0;
  // Gives an accepted token on call 1 and a refused one on call 2, so the first run passes and the
  // second fails. It does not log "provider", which is why the expected events start with
  // "authorized".
  AuthorizationProvider secondRefused = [&] {
    return AuthorizationParams(WorkspaceTokenAuthorization{SecureString(++calls == 1 ? "good" : "bad")});
  };
  EXPECT_THROW(entryPoint_->SetGlobalConfig(secondRefused, {Text("Net.Host", "h")}), AuthorizationException);
  EXPECT_THAT(events_->Take(),
              ElementsAre("authorized", "audit Net.Host", "report none", "definition Net.Host", "refused"));
  // Unknown names: found while the details are built, before anything is
  // stored.
  EXPECT_THROW(entryPoint_->SetGlobalConfig(Token("good"), {Text("No.Such", "x")}), InvalidKeyException);
  // For a local set the unknown name already fails in the admin check, which looks it up by target
  // and name before credentials matter.
  EXPECT_THROW(entryPoint_->SetLocalConfig(Token("good"), {Text("No.Such", "x")}), InvalidKeyException);
  // The manager's refusal reaches the caller in its own type; no report.
  *failChanges_ = true;
  // Drops what the calls above left behind. The global set with the unknown name had passed its
  // audit run and logged "report none", which would fail the loop below.
  events_->Take();
  EXPECT_THROW(entryPoint_->SetLocalConfig(Token("good"), {Text("Net.Admin", "x")}), InvalidArgumentException);
  for (const std::string& event : events_->Take()) {
    EXPECT_FALSE(event.starts_with("report")) << event;
  }
}

TEST_F(ClientConfigEntryPointTest, ReadsPassTheManagersAnswers) {
  EXPECT_EQ(entryPoint_->GetSettingDefinitions().size(), 8u);
  EXPECT_EQ(entryPoint_->GetLocalConfig().at(0).GetStringValue(), "local");
  EXPECT_EQ(entryPoint_->GetGlobalConfig().at(0).scope, Config::ExtendedSetting::Scope::Global);
  EXPECT_EQ(entryPoint_->GetEffectiveConfig().at("Net.Host").evalDefault, "h");
  const auto status = entryPoint_->GetConfigStatus();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].second.errorCode, "E1");
  // The list of definitions is the one read that the fake records. The absence of "provider",
  // "authorized" and "report" shows that reads need no credentials and are not reported.
  EXPECT_THAT(events_->Take(), ElementsAre("GetConfigList"));
}

}  // namespace

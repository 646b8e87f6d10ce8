// The daemon a Python program hosts, from native code: the built-in
// settings under the caller's, the hooks and the service description it
// hands the daemon, the localhost rewrite, and the configuration access of
// PythonDaemon without an actor system and on the linked in-memory kelsum,
// reached through the wrapper's real link against the web service for tests.
#include <gtest/gtest.h>

#include <Poco/Util/LayeredConfiguration.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "CpuContention.h"
#include "FileTestSupport.h"
#include "Crypto/RSACryptoHelper.h"
#include "Python/OrvikServicePython.h"
#include "Python/PythonDaemon.h"
#include "Python/PythonDaemonWrapper.h"
#include "Python/PythonFileSystemWrapper.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "MissingPrerequisite.h"

namespace {

using PythonModule::PythonDaemon;
using PythonModule::PythonDaemonWrapper;
using PythonModule::SettingsMap;

using test_support::ScopedEnvironment;

SettingsMap Settings(const TempDir& directory) {
  return {{"memfs", "true"},
          {"configPath", (directory.Path() / "config").string()},
          {"rootPath", (directory.Path() / "root").string()},
          {"portFinderEndpoint", "127.0.0.1:0"},
          {"restEndpoint", "127.0.0.1"}};
}

TEST(PythonDaemonWrapperTest, CallerSettingsSitAboveTheBuiltInOnesAndPathsReachOnlyTheDefaults) {
  PythonDaemonWrapper wrapper({{"rootPath", "/data/x"},
                               {"configPath", "/data/config"},
                               {"fs.cache.size", "4096"},
                               {"logFormat", "detailed"},
                               {"webservice.url", "https://web.example.org/api"}});
  Poco::Util::LayeredConfiguration& configuration = wrapper.GetConfiguration();
  EXPECT_EQ(configuration.getString("rootPath"), "/data/x/");
  EXPECT_EQ(configuration.getString("configPath"), "/data/config/");
  EXPECT_EQ(configuration.getString("application.dir"), "/data/config/");
  EXPECT_EQ(configuration.getString("fs.cache.size"), "4096");
  EXPECT_EQ(configuration.getString("logFormat"), "detailed");
  EXPECT_EQ(configuration.getString("webservice.url"), "https://web.example.org/api");
  EXPECT_EQ(configuration.getString("application.executableBaseName"), "PythonOrvik");
  EXPECT_EQ(configuration.getString("telemetry.component"), "OrvikPythonSDK");
  EXPECT_EQ(configuration.getString("resetLocalFs"), "true");
  EXPECT_EQ(configuration.getString("instanceId"), "0");

  // The writes go to the caller's layer, which never saw the two paths.
  configuration.setString("rootPath", "/elsewhere/");
  EXPECT_EQ(configuration.getString("rootPath"), "/elsewhere/");
  configuration.remove("rootPath");
  EXPECT_EQ(configuration.getString("rootPath"), "/data/x/");
}

TEST(PythonDaemonWrapperTest, DefaultsFillWhatTheCallerLeavesOut) {
  const SettingsMap defaults = PythonDaemonWrapper::BuildDefaultConfig({{"rootPath", "/r"}});
  EXPECT_EQ(defaults.at("fs.cache.size"), "1024");
  EXPECT_EQ(defaults.at("logFormat"), "default");
  EXPECT_EQ(defaults.at("rootPath"), "/r/");
  EXPECT_EQ(defaults.at("configPath").back(), '/');
  EXPECT_EQ(defaults.at("application.dir"), defaults.at("configPath"));
  EXPECT_EQ(defaults.at("system.pid"), std::to_string(getpid()));
  // What the caller gives is only looked up, never copied into the defaults.
  const SettingsMap withOwn =
      PythonDaemonWrapper::BuildDefaultConfig({{"fs.cache.size", "1"}, {"webservice.url", "u"}});
  EXPECT_EQ(withOwn.count("fs.cache.size"), 0u);
  EXPECT_EQ(withOwn.count("webservice.url"), 0u);
}

TEST(PythonDaemonWrapperTest, TheWebServiceAddressComesFromTheEnvironmentUnlessEmpty) {
  {
    ScopedEnvironment variable("ORVIK_WEBSERVICE_URL", "https://env.example.org/api");
    EXPECT_EQ(PythonDaemonWrapper::BuildDefaultConfig({}).at("webservice.url"), "https://env.example.org/api");
    EXPECT_EQ(PythonDaemonWrapper::BuildDefaultConfig({{"webservice.url", "mine"}}).count("webservice.url"), 0u);
  }
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnvironment variable("ORVIK_WEBSERVICE_URL", value);
    EXPECT_EQ(PythonDaemonWrapper::BuildDefaultConfig({}).at("webservice.url"),
              PythonDaemonWrapper::kDefaultWebServiceUrl);
  }
}

TEST(PythonDaemonWrapperTest, APlainHttpAddressOffLoopbackFailsTheStartAndLeavesNoWebClient) {
  TempDir directory;
  SettingsMap settings = Settings(directory);
  settings["webservice.url"] = "http://web.example.org/api";
  PythonDaemonWrapper wrapper(settings);
  const Thrown thrown = ThrownBy<std::runtime_error>([&] { wrapper.Start(); });
  EXPECT_EQ(thrown.message.rfind("Failed to start daemon: ", 0), 0u) << thrown.message;
  // The daemon itself started: the flag stays, the login cannot run.
  EXPECT_TRUE(wrapper.IsRunning());
  EXPECT_EQ(ThrownBy<std::runtime_error>([&] { wrapper.Authenticate("a:b:c"); }).message,
            "WebService client not initialized");
  wrapper.Stop();
}

// Where the daemon keeps its configuration and log: a read-only disk fails
// the start with its prefix, and the wrapper stays stopped.
TEST(PythonDaemonWrapperTest, AReadOnlyConfigurationDiskFailsTheStartClearly) {
  SmallTmpfs disk;
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "no right to mount a tmpfs";
  }
  ASSERT_TRUE(disk.MakeReadOnly());
  TempDir directory;
  SettingsMap settings = Settings(directory);
  settings["configPath"] = disk.File("config");
  PythonDaemonWrapper wrapper(settings);
  // The directory named, and the system's reason, which Python gets as the
  // OSError's errno.
  EXPECT_EQ(ThrownBy<std::runtime_error>([&] { wrapper.Start(); }).message,
            "Failed to start daemon: The configuration directory cannot be made: Read-only file system: " +
                disk.File("config") + "/");
  EXPECT_FALSE(wrapper.IsRunning());
  EXPECT_EQ(ThrownBy<std::runtime_error>([&] { wrapper.Stop(); }).message,
            "Daemon is not running. Call start() first.");
}

TEST(OrvikServicePythonTest, APythonProcessNeverRunsTheDaemonAsAService) {
  PythonModule::OrvikServicePython service;
  EXPECT_FALSE(service.IsService());
}

// The variable is read once per process: each case runs in a process of
// its own, a fresh run of this program.
void ExpectRewrites(const char* value, const std::vector<std::pair<std::string, std::string>>& cases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (value == nullptr) {
          unsetenv("ORVIK_RESOLVE_LOCALHOST");
        } else {
          setenv("ORVIK_RESOLVE_LOCALHOST", value, 1);
        }
        int wrong = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
          // Changing the variable after the first rewrite changes nothing.
          if (i == 1) {
            setenv("ORVIK_RESOLVE_LOCALHOST", value == nullptr || *value == '\0' ? "1" : "", 1);
          }
          const std::string got = PythonModule::ResolveLocalhostInUrl(cases[i].first);
          if (got != cases[i].second) {
            std::fprintf(stderr, "%s gave %s\n", cases[i].first.c_str(), got.c_str());
            ++wrong;
          }
        }
        std::_Exit(wrong == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ResolveLocalhostInUrlTest, WithTheVariableSetTheFirstLocalhostBecomesLoopbackForTheWholeProcess) {
  ExpectRewrites("1", {{"https://localhost:8443/api/v1", "https://127.0.0.1:8443/api/v1"},
                       {"localhost:1/localhost", "127.0.0.1:1/localhost"},
                       {"https://web.example.org", "https://web.example.org"},
                       {"", ""}});
}

TEST(ResolveLocalhostInUrlTest, WithTheVariableUnsetOrEmptyAddressesStayAsTheyAre) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ExpectRewrites(value,
                   {{"https://localhost:8443/api", "https://localhost:8443/api"}, {"localhost:1", "localhost:1"}});
  }
}

TEST(PythonDaemonTest, CacheSizesCountWholeMiBUpToTheLargest32BitValue) {
  struct Case {
    uint64_t bytes;
    uint32_t mib;
  };
  for (const Case& c : {Case{0, 0}, Case{1048575, 0}, Case{1048576, 1}, Case{(uint64_t{25600} << 20) + 5, 25600},
                        Case{4503599627370495ull, 4294967295u}, Case{4503599627370496ull, 4294967295u},
                        Case{UINT64_MAX, 4294967295u}}) {
    EXPECT_EQ(PythonDaemon::CacheSizeInMiB(c.bytes), c.mib) << c.bytes;
  }
}

TEST(PythonDaemonTest, WithoutAnActorSystemConfigurationCallsFailAndTheOthersAnswerEmpty) {
  TempDir directory;
  PythonDaemonWrapper wrapper(Settings(directory));
  PythonDaemon& daemon = wrapper.GetDaemon();
  const std::vector<std::function<void()>> calls = {
      [&] { daemon.GetEffectiveConfig(); },
      [&] { daemon.GetLocalConfig(); },
      [&] { daemon.GetGlobalConfig(); },
      [&] { daemon.SetLocalConfig("DataCache", "Size", uint32_t{1}); },
      [&] { daemon.SetLocalConfig("T", "N", uint64_t{1}); },
      [&] { daemon.SetLocalConfig("T", "N", std::string("text")); },
      [&] {
        daemon.SetLocalConfig("T", "N", std::vector<std::string>{"a", "b"});
      },
      [&] { daemon.SetCacheSize(4096); },
      [&] { daemon.GetHubRsaPublicKey(); },
      [&] { daemon.GetCommonConfigKey(); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Thrown thrown = ThrownBy<InitException>(calls[i]);
    EXPECT_EQ(thrown.message, "Initialization error.") << i;
    EXPECT_TRUE(thrown.wrapped) << i;
  }
  EXPECT_EQ(daemon.GetAdminGroupCrypto(), nullptr);
  EXPECT_EQ(daemon.GetCacheSize(), 0u);
  const BlockStore::CachePerformance zero{};
  const BlockStore::CachePerformance performance = daemon.GetCachePerformance();
  EXPECT_EQ(std::memcmp(&performance, &zero, sizeof zero), 0);
  EXPECT_EQ(daemon.GetClientConfigManagerRef(), nullptr);
  EXPECT_EQ(daemon.GetDataCacheRef(), nullptr);
  EXPECT_EQ(daemon.GetKeyRangeLockingProxyRef(), nullptr);
}

// The wrapper's real road on the in-memory kelsum: the web service for
// tests in this process, the daemon's own link thread.
class LinkedWrapperTest : public ::testing::Test {
 protected:
  LinkedWrapperTest()
      : trust_("SSL_CERT_FILE", service_.CaFile().c_str()),
        workspace_(service_.AddWorkspace("Lab")),
        account_(service_.AddServiceAccount(workspace_, "robot")),
        kelsum_(service_.AddKelsum(workspace_, "memfs", "127.0.0.1:1", {"127.0.0.1:1"})) {
    SettingsMap settings = Settings(directory_);
    settings["webservice.url"] = service_.ServiceUrl();
    wrapper_ = std::make_unique<PythonDaemonWrapper>(settings);
    wrapper_->Start();
    // The daemon's start set the process's TLS client up; the service's CA
    // is the one to trust.
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    wrapper_->Authenticate(account_.token);
  }

  TestWeb::WebService service_;
  ScopedEnvironment trust_;
  TempDir directory_;
  std::string workspace_;
  TestWeb::ServiceAccount account_;
  std::string kelsum_;
  std::unique_ptr<PythonDaemonWrapper> wrapper_;
};

TEST_F(LinkedWrapperTest, ALinkedDaemonIsAnApplicationWithItsNodeAndTheUnlinkDetachesTheFileSystem) {
  const std::shared_ptr<PythonModule::PythonFileSystemWrapper> fs =
      wrapper_->LinkKelsum(workspace_, "", kelsum_, "");
  ASSERT_TRUE(wrapper_->IsLinked());
  EXPECT_EQ(wrapper_->GetConfiguration().getString("fileSystemName"), kelsum_ + ".Lab");
  EXPECT_EQ(wrapper_->GetDaemon().GetStatus().daemonMode, "application");
  EXPECT_NO_THROW(wrapper_->GetDaemon().GetNodeId());
  fs->CreateDir("/kept");
  EXPECT_TRUE(fs->DirExists("/kept"));

  wrapper_->UnlinkKelsum();
  EXPECT_FALSE(wrapper_->IsLinked());
  EXPECT_THROW(fs->DirExists("/kept"), std::runtime_error);
  EXPECT_EQ(ThrownBy<std::runtime_error>([&] { wrapper_->GetDaemon().GetNodeId(); }).message,
            "Not linked to kelsum. Call link_kelsum() first.");
}

TEST_F(LinkedWrapperTest, AFailedLinkLeavesTheWrapperUnlinkedAndTheNextLinkByNameSucceeds) {
  const Thrown thrown = ThrownBy<std::runtime_error>(
      [&] { wrapper_->LinkKelsum(workspace_, "", "00000000-0000-0000-0000-00000000beef", ""); });
  EXPECT_EQ(thrown.message.rfind("Failed to link to kelsum: ", 0), 0u) << thrown.message;
  EXPECT_FALSE(wrapper_->IsLinked());
  EXPECT_EQ(wrapper_->GetStatus().count("kelsum_identifier"), 0u);
  // The next link by name succeeds on the same wrapper.
  EXPECT_NE(wrapper_->LinkKelsum(workspace_, "memfs", "", "/"), nullptr);
  EXPECT_EQ(wrapper_->GetStatus().at("kelsum_identifier"), "memfs");
  EXPECT_EQ(wrapper_->GetConfiguration().getString("fileSystemName"), "memfs.Lab");
}

TEST_F(LinkedWrapperTest, ConfigurationCallsReachTheLinkedClientsManagerAndItsRefusalsComeBackUnchanged) {
  wrapper_->LinkKelsum(workspace_, "", kelsum_, "");
  PythonDaemon& daemon = wrapper_->GetDaemon();
  ASSERT_NE(daemon.GetClientConfigManagerRef(), nullptr);
  const Config::EffectiveConfigMap effective = daemon.GetEffectiveConfig();
  EXPECT_EQ(effective.count("FileSystem.MountPointLinux"), 1u);
  EXPECT_TRUE(daemon.GetLocalConfig().empty());
  EXPECT_TRUE(daemon.GetGlobalConfig().empty());

  // The manager's refusals, as it threw them: a name it has no definition
  // of, whatever the value's type.
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] {
              daemon.SetLocalConfig("Nope", "Nothing", std::vector<std::string>{"a", "b", "c"});
            }).message,
            "Invalid key Nope.Nothing");
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { daemon.GetHubRsaPublicKey(); }).message,
            "Invalid key KelsumInit.serverRSAPublic");
  // This kelsum's manager knows no data-cache size: its own error, as is.
  EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { daemon.SetCacheSize(4096); }).message, "Invalid key DataCache.Size");
  EXPECT_EQ(ThrownBy<std::runtime_error>([&] { daemon.GetCommonConfigKey(); }).message,
            "Common config key not found in config");
  // No data cache and no identity service in the in-memory kelsum.
  EXPECT_EQ(daemon.GetCacheSize(), 0u);
  EXPECT_EQ(daemon.GetAdminGroupCrypto(), nullptr);
}

// A reference the daemon resolved just before an unlink (on another thread,
// the local REST API's) took the actor system down: the call on it fails as
// a call on a stopped actor, neither reaching the dispatcher that is gone
// nor leaving its caller with a broken promise.
TEST_F(LinkedWrapperTest, ACallOnAnActorThatTheUnlinkTookDownFailsAsOnAStoppedActor) {
  wrapper_->LinkKelsum(workspace_, "", kelsum_, "");
  const ActorRef manager = wrapper_->GetDaemon().GetClientConfigManagerRef();
  ASSERT_NE(manager, nullptr);
  wrapper_->UnlinkKelsum();
  EXPECT_THROW(CallExternal(0, manager, &ConfigManagerBase::GetEffectiveConfig), ActorStoppedException);
}

// Threads of the program ask the linked kelsum's actors (the configuration
// manager, the data cache, the identity service) while the kelsum is
// unlinked and linked again under them, round after round: each call
// answers, or fails clearly (no manager linked, or its actor stopped), and
// the process goes on. The callers share one CPU beside a busy loop, so
// that each is preempted anywhere in its call and held off for long
// stretches, as on a loaded machine, also while the unlink stops the actor
// system under it.
TEST_F(LinkedWrapperTest, CallsOnTheLinksActorsWhileItIsUnlinkedAndLinkedAgainAnswerOrFailClearly) {
  constexpr int kRounds = 20;
  constexpr int kCallers = 4;
  wrapper_->LinkKelsum(workspace_, "", kelsum_, "");
  PythonDaemon& daemon = wrapper_->GetDaemon();
  const std::vector<std::function<void()>> calls = {
      [&] { daemon.GetEffectiveConfig(); },
      [&] { daemon.GetLocalConfig(); },
      // Refused by this kelsum's manager, which knows no such setting.
      [&] { daemon.GetHubRsaPublicKey(); },
      [&] { daemon.GetCacheSize(); },
      [&] { daemon.GetAdminGroupCrypto(); },
  };
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::map<std::string, int> outcomes;
  const int cpu = test_support::CurrentCpu();
  const test_support::CpuHog hog(cpu);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      test_support::RunStarvedOn(cpu);
      for (size_t n = c; !done.load(); ++n) {
        std::string outcome;
        try {
          calls[n % calls.size()]();
          answered.fetch_add(1);
          continue;
        } catch (const InitException& e) {
          outcome = std::string("no manager: ") + GetOriginalExceptionMessage(e);
        } catch (const InvalidKeyException&) {
          outcome = "refused by the manager";
        } catch (const ActorStoppedException&) {
          outcome = "stopped";
        } catch (...) {
          outcome = "unexpected " + DescribeCurrentException();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        ++outcomes[outcome];
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    wrapper_->UnlinkKelsum();
    wrapper_->LinkKelsum(workspace_, "", kelsum_, "");
  }
  done.store(true);
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_GT(answered.load(), 0);
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "no manager: Initialization error." || outcome == "refused by the manager" ||
                outcome == "stopped")
        << count << " x " << outcome;
  }
  // The link of the last round works as any.
  EXPECT_NO_THROW(daemon.GetEffectiveConfig());
}

}  // namespace

// The events a started kelsum client wires between its services, each seen
// where it lands, on the whole chain (the hub for tests, the web service for
// tests, s3rver): the object store lost and back at the file system and so
// at the client's object-store state, the root point at the facade, the
// auditor's settings at the facade, the remote cache's configuration at the
// object store, the user's administrator status at the client. And the
// client's calls into its actors, which wait without a bound of their own:
// a hub service that falls silent in the middle of a link fails the step at
// the proxy's thirty seconds (on the clock the test moves), and once
// unlinked no thread of the attempt is left.
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include "Audit/Actors/AuditSettings.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "ClientFixture.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "ThreadCalls.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

using namespace std::chrono_literals;
using namespace kelsum_client_test;

/// The time-sync proxy with its deadlines on the test's clock.
class ClockedTimeSyncProxy final : public TimeSyncProxy {
 public:
  ClockedTimeSyncProxy(const ActorRef& service, const ActorRef& heartbeat, const ActorRef& token, NodeId node,
                       std::shared_ptr<ManualClock> clock)
      : TimeSyncProxy(service, heartbeat, token, node), clock_(std::move(clock)) {}

 protected:
  Clock::time_point Now() const override { return clock_->SteadyNow(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

/// The kernel's ids of this process's threads.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

/// The threads not in `before` that are parked on a futex, where a thread
/// waiting for an answer that never comes would stay. (Threads of the peers
/// the test runs in this process come and go on their own; they wait in
/// poll with a time-out.)
std::vector<pid_t> NewThreadsParkedOnFutex(const std::set<pid_t>& before) {
  std::vector<pid_t> parked;
  for (const pid_t id : ThreadIds()) {
    if (!before.contains(id) && thread_calls::CurrentCall(id).number == SYS_futex) {
      parked.push_back(id);
    }
  }
  return parked;
}

class EventsTest : public ClientFixture {
 protected:
  EventsTest() {
    client_.reset();
    FileSystemClientSettings settings = Settings();
    settings.timeSyncProxyFactory = [this](const ActorRef& service, const ActorRef& heartbeat, const ActorRef& token,
                                           NodeId node) {
      if (silenceAtTimeSync_) {
        // Only the service whose call the test stalls: a hub silent as a
        // whole would also stall the server session's own calls, which run
        // on the real clock and could end the link before the proxy's bound.
        hub_->SetServiceSilent("TimeSyncService", true);
      }
      return std::make_unique<ClockedTimeSyncProxy>(service, heartbeat, token, node, clock_);
    };
    client_ = std::make_unique<FileSystemClient>(settings);
  }

  /// An initialised kelsum whose member holds the root's share, started.
  void StartWhole(const S3rverPeer& s3) {
    PrepareKelsum(s3);
    client_->Start(Credentials(), {});
    ASSERT_NE(client_->GetFileSystemAspects(), nullptr);
  }

  ActorRef Actor(const std::string& name) { return peer_->System().GetActorRef(name); }

  /// Returns once the actor has ended the turns it had begun: an answer
  /// comes after them.
  void Settle(const ActorRef& actor) {
    static_cast<void>(CallExternal(0, actor, &ObjectStoreConfig::GetConnectionParams));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  bool silenceAtTimeSync_ = false;
};

TEST_F(EventsTest, EachEventOfAStartedClientReachesItsReceiver) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  // The scheduler's probe gives up after a second instead of a minute.
  CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("ObjectScheduler.RetryTimeout", uint32_t{1})});
  client_->Stop();
  client_->Start(Credentials(), {});
  FileSystemAspects& files = *client_->GetFileSystemAspects();
  const ActorRef scheduler = client_->GetComponents().objectScheduler;

  // The object store goes and comes back: the scheduler's idle probe finds
  // out, and the file system, which the client asks, hears it.
  EXPECT_EQ(client_->GetObjectStoreState(), kConnected);
  {
    LogCapture log("ObjectScheduler");
    s3.Stop();
    ASSERT_TRUE(log.WaitFor("Connection to ObjectStore lost.", 120s));
    Settle(scheduler);
    EXPECT_EQ(client_->GetObjectStoreState(), kNotConnected);
    ASSERT_TRUE(s3.Start());
    ASSERT_TRUE(log.WaitFor("Connection to ObjectStore established.", 120s));
    Settle(scheduler);
    EXPECT_EQ(client_->GetObjectStoreState(), kConnected);
  }

  // The root point the file system is given becomes the facade's root.
  files.CreateDir("/team");
  files.Close(files.Create("/team/plan.txt", {}));
  EXPECT_FALSE(files.FileExists("/plan.txt"));
  client_->SetRootPoint(std::string("/team"));
  EXPECT_TRUE(files.FileExists("/plan.txt"));
  client_->SetRootPoint(std::string(""));
  EXPECT_TRUE(files.FileExists("/team/plan.txt"));

  // The data cache switched off: the file system holds its pinning back
  // until the cache is on again.
  {
    const ActorRef cache = client_->GetComponents().dataCache;
    LogCapture pinning("PinningManager");
    LogCapture preloads("Preloader");
    files.Close(files.Create("/pinned.txt", {}));
    CallExternal(0, cache, &BlockStore::CacheControl::DisableCache, BlockStore::CacheControl::FlushPolicy::Flush);
    static_cast<void>(files.Pin("/pinned.txt"));
    EXPECT_EQ(pinning.Count("not executed due to stopped cache."), 1);
    EXPECT_EQ(preloads.Count("Starting preloader with type: "), 0);
    CallExternal(0, cache, &BlockStore::CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
    EXPECT_TRUE(preloads.WaitFor("Starting preloader with type: "));
  }

  // The auditor's switch of file-system events reaches the facade.
  {
    LogCapture log("FileSystem");
    const ActorRef config = client_->GetComponents().configManager;
    CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig, Config::SettingList{MakeAuditFsEventsSetting(1)});
    EXPECT_TRUE(log.WaitFor("AuditFsEvents: enabled"));
    CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig, Config::SettingList{MakeAuditFsEventsSetting(0)});
    EXPECT_TRUE(log.WaitFor("AuditFsEvents: disabled"));
  }

  // The user session tells the client (and the remote cache) the user's
  // administrator status whenever the user's keys change.
  {
    LogCapture log("FileSystemClient");
    const ActorRef identity = Actor("IdServiceActor");
    const auto cryptos = CallExternal(0, identity, &Auth::IdService::GetPrincipalCryptos);
    CallExternal(0, Actor("UserSessionActor"), &Auth::CryptoChangeObserver::OnCryptoChanged, cryptos);
    EXPECT_TRUE(log.WaitFor("User privilege changed. New status: regular user"));
  }

  // The remote cache's new location reaches the object store's router
  // through the scheduler; taken away again, the router goes direct.
  {
    LogCapture log("ObjectStore");
    const ActorRef config = client_->GetComponents().configManager;
    const std::string location = Config::JoinTargetAndName(Config::kRemoteCacheGroup, Config::kRemoteCacheLocation);
    CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
                 Config::SettingList{Config::Setting(location, std::string("http://127.0.0.1:9"))});
    EXPECT_TRUE(log.WaitForCount("Changed policy to: ", 1));
    CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
                 Config::SettingList{Config::Setting(location, std::string(""))});
    EXPECT_TRUE(log.WaitForCount("Changed policy to: ", 2));
  }

  client_->Stop();
  EXPECT_EQ(client_->GetObjectStoreState(), kDeactivated);
  EXPECT_EQ(Running(), std::vector<std::string>());
}

// A root point typed in NFC names a directory whose name the kelsum keeps
// in NFD, as formats 7 and later force every name: the client hands the
// file system the root point in the form of the stored names, where its
// notices, pinned roots and the facade's checks by id place entries.
TEST_F(EventsTest, ARootPointTypedInNfcReachesTheFileSystemInTheFormOfTheStoredNames) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  FileSystemAspects& files = *client_->GetFileSystemAspects();
  // "Ärger", precomposed as typed and decomposed as stored.
  const std::string nfc = "/\xC3\x84rger";
  const std::string nfd = "/A\xCC\x88rger";
  files.Close(files.CreateDir(nfc));
  const FileHandle plan = files.Create(nfc + "/plan.txt", {});
  files.Close(plan);
  const std::vector<FsEntry> top = files.ReadDir("/");
  ASSERT_TRUE(std::any_of(top.begin(), top.end(), [&](const FsEntry& entry) { return entry.name == nfd.substr(1); }))
      << "the name is stored in NFD";
  client_->SetRootPoint(nfc);
  EXPECT_EQ(client_->GetMountOptions().rootPoint, nfd);
  const FileContext context{plan.linkId, plan.fileId, plan.snapshotId};
  EXPECT_EQ(files.GetEntryById(context).fileId, plan.fileId);
  EXPECT_TRUE(files.FileExists("/plan.txt"));
  client_->SetRootPoint(std::string(""));
  EXPECT_EQ(client_->GetMountOptions().rootPoint, "");
}

TEST_F(EventsTest, AStopSendsNoRemovalToAServiceThatHasGoneAndAnEventForItIsDropped) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  client_->Stop();
  for (const char* gone : {"RemoteCacheActor", "Auditor"}) {
    SCOPED_TRACE(gone);
    client_->Start(Credentials(), {});
    peer_->System().StopActor(Actor(gone), test_support::kDeadline);
    // The user session's handlers still reach the client; the one bound to
    // the remote cache, when that is gone, drops its event.
    LogCapture log("FileSystemClient");
    const auto cryptos = CallExternal(0, Actor("IdServiceActor"), &Auth::IdService::GetPrincipalCryptos);
    CallExternal(0, Actor("UserSessionActor"), &Auth::CryptoChangeObserver::OnCryptoChanged, cryptos);
    EXPECT_TRUE(log.WaitFor("User privilege changed. New status: "));
    // A removal sent to the stopped actor would fail the stop.
    EXPECT_NO_THROW(client_->Stop());
    EXPECT_EQ(Running(), std::vector<std::string>());
  }
}

TEST_F(EventsTest, AHubServiceThatFallsSilentMidLinkFailsTheStepAtTheProxysBoundAndLeavesNoThreadBehind) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  client_->Stop();
  silenceAtTimeSync_ = true;

  const auto silentLink = [&] {
    LogCapture proxyLog("TimeSyncProxy");
    LogCapture actorLog("TimeSyncActor");
    std::atomic<pid_t> linkThread{0};
    std::future<void> link = std::async(std::launch::async, [&] {
      linkThread = thread_calls::ThisThreadId();
      client_->Start(Credentials(), {});
    });
    ASSERT_TRUE(proxyLog.WaitFor("Setting up request to ", 60s));
    const ActorRef proxy = Actor("TimeSyncProxy");
    ASSERT_NE(proxy, nullptr);
    // Each check is followed by a second: what the first failed has been
    // answered once the second returns.
    const auto check = [&] {
      CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
      CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
    };
    clock_->Advance(30s - 1ms);
    check();
    EXPECT_NE(link.wait_for(0s), std::future_status::ready) << "the link failed before the proxy's bound";
    EXPECT_EQ(actorLog.Count("failed to start"), 0);
    // The service answers again, so the data side's stop after the failure
    // goes its usual way.
    hub_->SetServiceSilent("TimeSyncService", false);
    clock_->Advance(1ms);
    // From the bound on, the proxy's own periodic check may fail the call
    // before this one, and the failed link then stops the proxy: this check
    // may find it gone.
    try {
      CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
    } catch (const ActorStoppedException&) {
    }
    // The bound, and nothing else, fails the time-sync actor's start, and
    // with it the link (through whichever call of the link waited on the
    // actor).
    EXPECT_TRUE(actorLog.WaitFor("failed to start"));
    EXPECT_TRUE(actorLog.WaitFor(ProxyTexts::kTimedOut)) << actorLog.Joined();
    ASSERT_EQ(link.wait_for(120s), std::future_status::ready) << "the link thread is still blocked";
    EXPECT_TRUE(ThrownBy<std::exception>([&] { link.get(); }).thrown);
    // Joined: the linking thread has ended.
    link = std::future<void>();
    EXPECT_TRUE(thread_calls::GoneAfterJoin(linkThread));
    EXPECT_EQ(Actor("TimeSyncProxy"), nullptr);
    client_->Stop();
    EXPECT_EQ(Running(), std::vector<std::string>());
  };
  // The first failed link starts what the process keeps (pools, timers);
  // after the next one no new thread waits for an answer.
  silentLink();
  const std::set<pid_t> threads = ThreadIds();
  // The in-process web service serves on Poco's shared pool, whose idle
  // threads also wait on a futex; under load it may grow during the link.
  const int poolThreads = Poco::ThreadPool::defaultPool().allocated();
  silentLink();
  const std::vector<pid_t> parked = NewThreadsParkedOnFutex(threads);
  EXPECT_LE(static_cast<int>(parked.size()), Poco::ThreadPool::defaultPool().allocated() - poolThreads)
      << "a thread of the link waits for an answer that never comes";
}

}  // namespace

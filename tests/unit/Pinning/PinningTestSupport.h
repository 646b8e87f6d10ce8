// The pinning manager where the file-system actor holds it: a resumable
// actor that owns it over a real path manager (the metadata tests' kelsum on
// LMDB), the client's real configuration manager with its local settings
// file in a directory of the test, and a real client metadata store on LMDB
// that synchronises with a hub store. The preload manager is a stand-in actor
// that records the calls it gets (the manager's own tests run the real one);
// its answers to the state queries are set by the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "CallableTestSupport.h"
#include "Common/ThreadAnnotations.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigTestCrypto.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "FileSystem/Preloader/PreloadManagerBase.h"
#include "MetaStoreActors.h"
#include "TempDir.h"
#include "unit/Metadata/FsManagerFixture.h"
#include "TestDeadline.h"

namespace pinning_test {

/// What the stand-in preload manager was told, in arrival order: "Pin 5:1",
/// "Unpin 5:1", "PreHydration 5:1", "Sim 5:1", "StopAll", "Stop 5:1",
/// "Stops 5:1", "RestartRelated 5:1", "RestartParent 5:1", "RestartAll",
/// "RemoveFinished".
class PreloadRecord {
 public:
  void Add(const std::string& call) {
    ThreadMutexLock lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> Take() {
    ThreadMutexLock lock(mutex_);
    return std::exchange(calls_, {});
  }
  void SetStates(std::vector<PreloadEntryState> states) {
    ThreadMutexLock lock(mutex_);
    states_ = std::move(states);
  }
  std::vector<PreloadEntryState> States(size_t count) {
    ThreadMutexLock lock(mutex_);
    std::vector<PreloadEntryState> states = states_;
    states.resize(count, kPreloadEntryNotPreloading);
    return states;
  }
  void SetPreloaders(PreloadGroup group, std::vector<PreloaderInfo> preloaders) {
    ThreadMutexLock lock(mutex_);
    preloaders_[static_cast<int>(group)] = std::move(preloaders);
  }
  std::vector<PreloaderInfo> Preloaders(PreloadGroup group) {
    ThreadMutexLock lock(mutex_);
    return preloaders_[static_cast<int>(group)];
  }
  void SetPerformance(PreloadManagerPerformance performance) {
    ThreadMutexLock lock(mutex_);
    performance_ = performance;
  }
  PreloadManagerPerformance Performance() {
    ThreadMutexLock lock(mutex_);
    return performance_;
  }

 private:
  ThreadMutex mutex_;
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
  std::vector<PreloadEntryState> states_ GUARDED_BY(mutex_);
  std::vector<PreloaderInfo> preloaders_[2] GUARDED_BY(mutex_);
  PreloadManagerPerformance performance_ GUARDED_BY(mutex_);
};

inline std::string Text(const FileId& id) { return id.ToString(); }

class RecordingPreloadManager final : public CallableActor<PreloadManagerBase> {
 public:
  explicit RecordingPreloadManager(std::shared_ptr<PreloadRecord> record) : record_(std::move(record)) {}

  void StartPreload(const FileId& id, PreloadType type) override {
    static const char* const names[] = {"Sim", "Pin", "Unpin", "PreHydration"};
    record_->Add(std::string(names[static_cast<int>(type) & 3]) + " " + Text(id));
  }
  void RestartParentPreloads(const FileId& id) override { record_->Add("RestartParent " + Text(id)); }
  void RestartRelatedPreloaders(const FileId& id) override { record_->Add("RestartRelated " + Text(id)); }
  void RestartAllRunningPreloads() override { record_->Add("RestartAll"); }
  void StopPreload(const FileId& id) override { record_->Add("Stop " + Text(id)); }
  void StopAllPreloads() override { record_->Add("StopAll"); }
  void StopPreloads(const FileId& id) override { record_->Add("Stops " + Text(id)); }
  std::vector<PreloadEntryState> GetPreloadStates(const std::vector<std::string>& paths) override {
    return record_->States(paths.size());
  }
  std::vector<PreloaderInfo> GetPreloaders(PreloadGroup group) override { return record_->Preloaders(group); }
  PreloadManagerPerformance GetPerformance() override { return record_->Performance(); }
  void RemoveFinishedPreloaders() override { record_->Add("RemoveFinished"); }

 private:
  std::shared_ptr<PreloadRecord> record_;
};

/// Runs a piece of work in the host's turn, as the file-system actor's calls
/// do.
class Host {
 public:
  using Work = std::function<void(ResumableActor&)>;
  virtual ~Host() = default;
  virtual void Run(Work work) = 0;
};

class HostActor final : public CallableActor<Host> {
 public:
  void Run(Work work) override { work(*this); }
};

/// The configuration manager of a client directory: the local settings live
/// in its "localSettings.json", made empty when missing.
inline ActorRef StartConfigManager(ActorSystem& system, const boost::filesystem::path& directory,
                                   const ActorRef& metaStore, const std::string& name,
                                   std::shared_ptr<UserCryptoConfig> userCrypto) {
  const boost::filesystem::path file = directory / "localSettings.json";
  if (!boost::filesystem::exists(file)) {
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << R"({"_settingsVer" : 1, "settings" : {}})";
  }
  Config::ConfigManagerParams params;
  params.nodeId = 1;
  params.kelsumVersion = KelsumVersion::V11;
  params.metaStore = metaStore;
  params.userCrypto = std::move(userCrypto);
  params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(Config::GetFileSystemActorSettings());
  params.localSettingsPath = directory.string();
  auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
  ActorRef manager = system.CreateActorOf(system.GetDispatcher(), name,
                                          [shared] { return new Config::ClientConfigManager(std::move(*shared)); });
  CallExternal(0, manager, &ConfigManagerBase::GetLocalConfig);
  return manager;
}

class PinningFixture : public ::testing::Test {
 public:
  PinningFixture() {
    boost::filesystem::create_directories(dir_.Path() / "hub");
    boost::filesystem::create_directories(dir_.Path() / "client");
    hubStore_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "hub"));
    metaStore_ = StoreActorsTest::StartClientStore(
        system_, "Client1", StoreActorsTest::OpenTupleLmdb(dir_.Path() / "client"), 1, hubStore_);
    PathManagerParams params;
    params.manager = &kelsum_.Manager();
    params.shares = {kelsum_.Kelsum().RootShare()};
    paths_ = std::make_unique<PathManager>(params);
    preloader_ = system_.CreateActorOf(system_.GetDispatcher(), "Preloader",
                                       [record = record_] { return new RecordingPreloadManager(record); });
    host_ = system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [] { return new HostActor(); });
    StartClient();
  }
  ~PinningFixture() override {
    StopClient();
    for (const ActorRef& actor : {host_, preloader_, metaStore_, hubStore_}) {
      if (actor) {
        system_.StopActor(actor, test_support::kDeadline);
      }
    }
  }

  /// The client's configuration manager and a pinning manager attached to
  /// the preload manager, as a start of the client makes them.
  void StartClient(bool attach = true) {
    config_ = StartConfigManager(system_, dir_.Path(), metaStore_, "ClientConfigManager" + std::to_string(++starts_),
                                 userCrypto_);
    Run([this](ResumableActor& owner) {
      manager_ = std::make_unique<PinningManager>(config_, paths_.get(), &kelsum_.Helper(), owner, metaStore_);
    });
    if (attach) {
      Run([this](ResumableActor&) { manager_->SetPreloadManager(preloader_); });
    }
  }
  void StopClient() {
    Run([this](ResumableActor&) { manager_.reset(); });
    system_.StopActor(config_, test_support::kDeadline);
  }
  void Restart() {
    StopClient();
    StartClient();
  }

  /// Runs `work` inside a call of the host, bounded (FinishRunnerCall); the
  /// helpers below pass their caller's line on.
  void Run(Host::Work work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, host_, &Host::Run, std::move(work)), system_, host_, file,
                                    line);
  }
  template <typename F>
  auto With(F work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    using R = decltype(work(*manager_));
    if constexpr (std::is_void_v<R>) {
      Run([&](ResumableActor&) { work(*manager_); }, file, line);
    } else {
      R result{};
      Run([&](ResumableActor&) { result = work(*manager_); }, file, line);
      return result;
    }
  }

  /// The calls the preload manager got so far: everything the host sent
  /// before its last answer is in the stand-in's mailbox ahead of this query.
  std::vector<std::string> Preloads() {
    CallExternal(0, preloader_, &PreloadManagerBase::GetPerformance);
    return record_->Take();
  }

  /// The stored list of roots, as the configuration manager reads it.
  std::vector<std::string> StoredRoots() {
    const Config::SettingList settings =
        CallExternal(0, config_, &ConfigManagerBase::GetTargetSettings, std::string("FileSystem"));
    return Config::GetRequiredListParts("PinnedEntries", settings);
  }

  /// An entry whose FileId is also its LinkId.
  FileId Make(FsEntry::Type type, const FileId& parent, const std::string& name) {
    CreateEntryParams params;
    params.type = type;
    params.parent = parent;
    params.name = name;
    params.presetId = FileId(++counter_, node_);
    params.hasPresetId = true;
    return kelsum_.Manager().Create(params).fileId;
  }
  FileId Dir(const FileId& parent, const std::string& name) { return Make(FsEntry::Type::Dir, parent, name); }
  FileId File(const FileId& parent, const std::string& name) { return Make(FsEntry::Type::File, parent, name); }

  bool IsPinned(const FileId& id, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return With([&](PinningManager& m) { return m.IsPinned(id); }, file, line);
  }
  std::vector<std::string> Roots(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::vector<std::string> roots;
    for (const FileId& id : With([](PinningManager& m) { return m.GetPinnedRootIds(); }, file, line)) {
      roots.push_back(Text(id));
    }
    std::sort(roots.begin(), roots.end());
    return roots;
  }
  std::vector<PinnedEntryInfo> Entries(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return With([](PinningManager& m) { return m.GetPinnedEntries(); }, file, line);
  }

  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
  TempDir dir_;
  FsManagerTest::ManagedKelsum kelsum_;
  std::unique_ptr<PathManager> paths_;
  std::shared_ptr<PreloadRecord> record_ = std::make_shared<PreloadRecord>();
  ActorRef hubStore_;
  ActorRef metaStore_;
  ActorRef config_;
  ActorRef preloader_;
  ActorRef host_;
  std::unique_ptr<PinningManager> manager_;
  uint64_t counter_ = 700;
  /// The node part of the ids made next.
  NodeId node_ = 1;
  int starts_ = 0;
  /// The user's key, which the pins are stored under; the same at every
  /// start, as the user's login gives it.
  std::shared_ptr<UserCryptoConfig> userCrypto_ = std::make_shared<config_test::TestUserCrypto>();
};

inline std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace pinning_test

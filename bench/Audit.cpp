// File-system facade operations with auditing off against the same
// operations with auditing on, in the same run, over one client's real
// chain (metadata on LMDB synchronised with the hub for tests, the file
// store over s3rver on 127.0.0.1). With auditing on, every operation also
// builds its event and sends it to the real auditor, whose pipeline (the
// builder's normal chain: enrichment, debug, absorbing, file store) writes
// the records into the audit directory through the same file-system actor,
// on the auditor's tick. Each side works in a directory of its own, with the
// same names made before the timed region and the same number of
// iterations, so that both directories grow alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Audit/Actors/Auditor.h"
#include "BenchSupport.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Tuple/TupleComparator.h"
#include "FileStoreChain.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "Telemetry/MakeTelemetryClient.h"

namespace {

constexpr int64_t kCreates = 2000;
constexpr int64_t kMoves = 2000;

/// The client, its auditor with auditing on and two facades: one the
/// auditor switched on, one without an auditor. Built on first use.
class Runtime {
 public:
  Runtime() {
    if (!fs_.Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    fs_test::FsClient& client = fs_.First();
    ActorSystem& system = client.Chain().System();
    client.Close(client.CreateDir("/.orvik_audit"));
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Sub("telemetry"), PersistentKeyStore::ResourcePolicy::Keep);
    consistent_ = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), true, NodeInfo()));
    keyStore_ = system.CreateActorOf(system.GetDispatcher(), "BenchTelemetryStore", [this] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent_;
      params.nodeId = 60;
      params.gcType = 1;
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
    const NodeId node = client.Node();
    telemetry_ = system.CreateActorOf(system.GetDispatcher(), "BenchTelemetryClient", [this, node] {
      return MakeTelemetryClient(KelsumVersion::V3, node, keyStore_, keyStore_, true);
    });

    AuditorPipelineBuilderParams builder;
    builder.configManager = client.Chain().ConfigManager();
    builder.fileSystem = client.Actor();
    builder.telemetryClient = telemetry_;
    builder.nodeId = node;
    builder.enrichment = {"user", "name", "host", "Linux", "6.1", "K", "uuid", std::to_string(node)};
    AuditorParams params;
    params.configManager = client.Chain().ConfigManager();
    params.fileSystem = client.Actor();
    auto made = std::make_shared<std::unique_ptr<AuditorPipelineBuilderBase>>(
        std::make_unique<AuditorPipelineBuilder>(builder));
    auditor_ = system.CreateActorOf(system.GetDispatcher(), "Auditor",
                                    [params, made] { return new Auditor(params, std::move(*made)); });
    on_ = std::make_unique<FileSystemAspects>(client.Actor(), auditor_);
    off_ = std::make_unique<FileSystemAspects>(client.Actor(), nullptr);
    CallExternal(0, auditor_, &AuditorBase::AddSettingsHandler,
                 AuditSettingsHandler(
                     std::make_shared<ExternalMethodEventHandler<FileSystemAspects, const AuditSettingChanges&>>(
                         on_.get(), &FileSystemAspects::OnAuditSettingChanges)));
    CallExternal(0, auditor_, &Config::Configurable::ApplySettings,
                 Config::SettingList{MakeAuditFsEventsSetting(1)});
    for (const char* side : {"/on", "/off"}) {
      client.Close(client.CreateDir(side));
      client.Close(client.CreateDir(std::string(side) + "/moves"));
      client.Close(client.WriteFile(std::string(side) + "/moves/a", "a"));
    }
  }
  ~Runtime() {
    ActorSystem& system = fs_.First().Chain().System();
    CallExternal(0, auditor_, &AuditorBase::Shutdown);
    on_.reset();
    for (ActorRef* actor : {&auditor_, &telemetry_, &keyStore_}) {
      system.StopActor(std::exchange(*actor, nullptr), std::chrono::seconds(30));
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  FileSystemAspects& Facade(bool auditing) { return auditing ? *on_ : *off_; }

 private:
  bench_support::ScratchDir dir_;
  fs_test::FileSystemActorChain fs_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorRef keyStore_;
  ActorRef telemetry_;
  ActorRef auditor_;
  std::unique_ptr<FileSystemAspects> on_;
  std::unique_ptr<FileSystemAspects> off_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

/// Create and close of a new file: one FileCreate event each.
void CreateFiles(benchmark::State& state, bool auditing) {
  FileSystemAspects& facade = TheRuntime().Facade(auditing);
  // Each run of a side in a directory of its own: repetitions make new names.
  static int runs[2] = {0, 0};
  const std::string dir = (auditing ? "/on/" : "/off/") + std::to_string(runs[auditing ? 1 : 0]++);
  TheRuntime().Facade(false).Close(TheRuntime().Facade(false).CreateDir(dir));
  std::vector<FileSystem::Path> names;
  for (int64_t i = 0; i < kCreates; ++i) {
    names.emplace_back(dir + "/f" + std::to_string(i));
  }
  size_t next = 0;
  for (auto _ : state) {
    facade.Close(facade.Create(names[next++], {}));
  }
  state.SetItemsProcessed(state.iterations());
}

/// A file moved back and forth: one Move event each, never absorbed.
void MoveFiles(benchmark::State& state, bool auditing) {
  FileSystemAspects& facade = TheRuntime().Facade(auditing);
  const std::string dir = auditing ? "/on/moves/" : "/off/moves/";
  const FileSystem::Path a = dir + "a";
  const FileSystem::Path b = dir + "b";
  bool there = false;
  for (auto _ : state) {
    facade.Move(there ? b : a, there ? a : b, false);
    there = !there;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Create_AuditingOff(benchmark::State& state) { CreateFiles(state, false); }
void BM_Create_AuditingOn(benchmark::State& state) { CreateFiles(state, true); }
void BM_Move_AuditingOff(benchmark::State& state) { MoveFiles(state, false); }
void BM_Move_AuditingOn(benchmark::State& state) { MoveFiles(state, true); }

BENCHMARK(BM_Create_AuditingOff)->Iterations(kCreates)->UseRealTime();
BENCHMARK(BM_Create_AuditingOn)->Iterations(kCreates)->UseRealTime();
BENCHMARK(BM_Move_AuditingOff)->Iterations(kMoves)->UseRealTime();
BENCHMARK(BM_Move_AuditingOn)->Iterations(kMoves)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Which stores make up the auditor's pipeline, and their life in it: the
// builder decides the chain from the values the kelsum client gathered when
// it created the auditor; the helper links what the builder makes into the
// auditor's vector of stores, initialises, stops and destroys them. Every
// switch of auditing to on builds a fresh set of stores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Actors/Mutex.h"
#include "Audit/Stores/AuditorStore.h"
#include "Audit/Stores/File/AuditRecordBuffer.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"

class ActorSystem;

/// The stores in chain order, the head first.
using AuditorPipeline = std::vector<std::unique_ptr<AuditorStore>>;

/// What every record leaves the enrichment store with, in this order.
struct AuditEnrichment {
  std::string userId;
  std::string userName;
  std::string hostName;
  std::string osName;
  std::string osVersion;
  std::string kelsum;
  std::string kelsumUuid;
  std::string nodeId;
};

struct AuditorPipelineBuilderParams {
  /// Kept; the builder does not use it.
  ActorSystem* actorSystem = nullptr;
  /// Asked whether "Audit.FsEvents" is on, on snapshot mounts only.
  ActorRef configManager;
  /// The file store's file system; null selects the in-memory chain.
  ActorRef fileSystem;
  ActorRef telemetryClient;
  /// Microseconds.
  uint64_t statsPeriod = 900000000;
  /// Microseconds: "auditor.rotationTime".
  uint64_t rotationTime = 900000000;
  NodeId nodeId = 0;
  /// The bundle prefix of the node's log directory; empty without settings.
  std::optional<std::function<boost::filesystem::path(NodeId)>> logPrefixBuilder;
  /// The kelsum's block size: the file store's read size.
  uint32_t getterParam = 262144;
  /// Snapshot mounts keep no log.
  bool snapshotMount = false;
  /// "auditor.useInMemStore".
  bool useInMemStore = false;
  AuditEnrichment enrichment;
  AuditRecordBuffer::Params bufferParams;
  /// 1 puts the absorbing store into the chain; any other value leaves it out.
  int32_t absorbMode = 1;
  /// Milliseconds.
  uint64_t absorbPeriod = 300000;
};

class AuditorPipelineBuilderBase {
 public:
  using AddStore = std::function<void(std::unique_ptr<AuditorStore>)>;

  virtual ~AuditorPipelineBuilderBase() = default;
  /// Makes the stores in chain order, handing each to `add` at once.
  virtual void Build(const AddStore& add) = 0;
};

/// The chains: enrichment, debug, in-memory (in-memory mode or no file
/// system); enrichment, debug, [absorb,] file; on snapshot mounts
/// enrichment, debug[, absorb] and records end unstored.
class AuditorPipelineBuilder final : public AuditorPipelineBuilderBase, private Logger {
 public:
  explicit AuditorPipelineBuilder(const AuditorPipelineBuilderParams& params);

  /// Runs on the auditor's actor; the file store's construction and the
  /// snapshot mount's question to the configuration manager await there.
  /// std::bad_function_call for an empty `add`, before any store is made.
  void Build(const AddStore& add) override;

 private:
  const AuditorPipelineBuilderParams params_;
};

/// Owns the builder. Every operation takes the auditor's pipeline.
class AuditorPipelineHelperBase {
 public:
  explicit AuditorPipelineHelperBase(std::unique_ptr<AuditorPipelineBuilderBase> builder);
  virtual ~AuditorPipelineHelperBase();

  /// BuildPipeline, then Init of every store in order (those already there
  /// too). A failure leaves at once; the stores appended so far stay until
  /// ClearPipeline.
  virtual void InitPipeline(const AuditorStoreBase::InitParams& params, AuditorPipeline* pipeline);
  /// Stop of every store in order; a failure passes on and the stores after
  /// it are not stopped. The stores stay.
  virtual void ShutdownPipeline(AuditorPipeline* pipeline);
  /// Destroys every store in order and empties the pipeline.
  virtual void ClearPipeline(AuditorPipeline* pipeline);

  /// Runs the builder once, appending its stores, each the next of the one
  /// before it (the pipeline's last store included).
  void BuildPipeline(AuditorPipeline* pipeline) const;

 private:
  std::unique_ptr<AuditorPipelineBuilderBase> builder_;
};

/// Keeps two shutdowns from stopping the same stores at once: the second
/// waits for the first (stores await while they write out).
class AuditorPipelineHelper final : public AuditorPipelineHelperBase {
 public:
  AuditorPipelineHelper(std::unique_ptr<AuditorPipelineBuilderBase> builder, ResumableActor* owner);

  void ShutdownPipeline(AuditorPipeline* pipeline) override;

 private:
  Mutex mutex_;
};

// The base of every metadata-store stage. The store stacks its stages on the
// persistent key store in a doubly linked chain, top first, opens and closes
// them through the chain, and finds the stage that implements an interface
// by walking the chain downwards.
#pragma once

#include <string>

#include "Common/Logging/Logger.h"

class MetaStore;
class Settings;

/// A stage is built unlinked. The store links every stage (SetLinks, top
/// first), calls ConnectStages and Open on the top stage, serves calls,
/// calls Stop and Close on the top stage, and clears every stage's links
/// (ClearLinks) before releasing the stages. The four life-cycle calls
/// forward to the lower stage by default; a stage that overrides one does its
/// own work and forwards itself, so one call on the top stage runs through
/// the whole chain.
///
/// Threading: a stage runs on its store's actor; the links are written
/// while the chain is built and read afterwards without locks. The owner,
/// the neighbours and the settings are not owned.
class MetaStoreStage : public Logger {
 public:
  /// The logger is named after the parent's name, "." and the stage name
  /// (a name holding "/" is warned about and used). `stageFlag` is the
  /// builders' configured flag for the stages that read it, else 0.
  MetaStoreStage(const Logger& parent, const std::string& stageName, int stageFlag);
  MetaStoreStage(const MetaStoreStage&) = delete;
  MetaStoreStage& operator=(const MetaStoreStage&) = delete;
  virtual ~MetaStoreStage() = default;

  /// Looks up what the stage needs in the stages below it.
  virtual void ConnectStages();
  virtual void Open();
  virtual void Stop();
  virtual void Close();

  void SetLinks(MetaStore* owner, MetaStoreStage* upper, MetaStoreStage* lower, Settings* settings) noexcept;
  void ClearLinks() noexcept;

  MetaStore* GetOwner() const noexcept { return owner_; }
  MetaStoreStage* GetUpperStage() const noexcept { return upperStage_; }
  MetaStoreStage* GetLowerStage() const noexcept { return nextStage_; }
  /// The last stage down the chain; this stage when it has no lower one.
  MetaStoreStage* GetBottomStage() noexcept;
  /// The first stage up the chain; this stage when it has no upper one.
  MetaStoreStage* GetTopStage() noexcept;
  Settings* GetSettings() const noexcept { return settings_; }
  int GetStageFlag() const noexcept { return stageFlag_; }

 private:
  MetaStore* owner_ = nullptr;
  MetaStoreStage* upperStage_ = nullptr;
  MetaStoreStage* nextStage_ = nullptr;
  Settings* settings_ = nullptr;
  int stageFlag_;
};

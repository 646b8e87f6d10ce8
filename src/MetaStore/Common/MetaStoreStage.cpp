#include "MetaStore/Common/MetaStoreStage.h"

MetaStoreStage::MetaStoreStage(const Logger& parent, const std::string& stageName, int stageFlag)
    : Logger(parent, stageName), stageFlag_(stageFlag) {}

void MetaStoreStage::ConnectStages() {
  if (nextStage_ != nullptr) {
    nextStage_->ConnectStages();
  }
}

void MetaStoreStage::Open() {
  if (nextStage_ != nullptr) {
    nextStage_->Open();
  }
}

void MetaStoreStage::Stop() {
  if (nextStage_ != nullptr) {
    nextStage_->Stop();
  }
}

void MetaStoreStage::Close() {
  if (nextStage_ != nullptr) {
    nextStage_->Close();
  }
}

void MetaStoreStage::SetLinks(MetaStore* owner, MetaStoreStage* upper, MetaStoreStage* lower,
                              Settings* settings) noexcept {
  owner_ = owner;
  upperStage_ = upper;
  nextStage_ = lower;
  settings_ = settings;
}

void MetaStoreStage::ClearLinks() noexcept { SetLinks(nullptr, nullptr, nullptr, nullptr); }

MetaStoreStage* MetaStoreStage::GetBottomStage() noexcept {
  MetaStoreStage* stage = this;
  while (stage->nextStage_ != nullptr) {
    stage = stage->nextStage_;
  }
  return stage;
}

MetaStoreStage* MetaStoreStage::GetTopStage() noexcept {
  MetaStoreStage* stage = this;
  while (stage->upperStage_ != nullptr) {
    stage = stage->upperStage_;
  }
  return stage;
}

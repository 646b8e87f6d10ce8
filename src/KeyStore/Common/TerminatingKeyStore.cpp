#include "KeyStore/Common/TerminatingKeyStore.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

TerminationGuard::TerminationGuard(TerminationPolicy* policy) noexcept
    : policy_(policy), uncaughtExceptions_(std::uncaught_exceptions()) {}

TerminationGuard::~TerminationGuard() {
  if (std::uncaught_exceptions() == uncaughtExceptions_ || policy_ == nullptr || !policy_->ShouldTerminate()) {
    return;
  }
  try {
    const Logger& logger = LoggingSystem::Instance();
    ORVIK_LOG_FATAL(logger, "Terminating due to uncaught exceptions.");
  } catch (...) {
    // The process ends whether or not the line could be written.
  }
  std::exit(policy_->GetExitCode());
}

TerminatingKeyStore::TerminatingKeyStore(TerminationPolicy* policy, std::shared_ptr<KeyStore> store)
    : policy_(policy), store_(std::move(store)) {}

TerminatingKeyStore::~TerminatingKeyStore() = default;

MemRange TerminatingKeyStore::Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const {
  TerminationGuard guard(policy_);
  return store_->Get(key, buffer, snapshot);
}

bool TerminatingKeyStore::Exists(MemRange key, const SnapshotHandle* snapshot) const {
  TerminationGuard guard(policy_);
  return store_->Exists(key, snapshot);
}

void TerminatingKeyStore::Put(MemRange key, MemRange value) {
  TerminationGuard guard(policy_);
  store_->Put(key, value);
}

void TerminatingKeyStore::Delete(MemRange key) {
  TerminationGuard guard(policy_);
  store_->Delete(key);
}

std::shared_ptr<WriteBatch> TerminatingKeyStore::CreateWriteBatch() {
  TerminationGuard guard(policy_);
  return store_->CreateWriteBatch();
}

void TerminatingKeyStore::CommitWrites(std::shared_ptr<WriteBatch> batch) {
  TerminationGuard guard(policy_);
  store_->CommitWrites(std::move(batch));
}

std::unique_ptr<KeyStoreIterator> TerminatingKeyStore::GetIterator(const KeyRange& range,
                                                                   const SnapshotHandle* snapshot) {
  TerminationGuard guard(policy_);
  return store_->GetIterator(range, snapshot);
}

std::unique_ptr<KeyStoreReverseIterator> TerminatingKeyStore::GetReverseIterator(const KeyRange& range,
                                                                                 const SnapshotHandle* snapshot) {
  TerminationGuard guard(policy_);
  return store_->GetReverseIterator(range, snapshot);
}

std::unique_ptr<SnapshotHandle> TerminatingKeyStore::CreateSnapshot() {
  TerminationGuard guard(policy_);
  return store_->CreateSnapshot();
}

KeyStoreSummaryStats TerminatingKeyStore::GetStats() {
  TerminationGuard guard(policy_);
  return store_->GetStats();
}

void TerminatingKeyStore::ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) {
  TerminationGuard guard(policy_);
  store_->ReleaseSnapshot(std::move(handle));
}

void TerminatingKeyStore::Flush() {
  TerminationGuard guard(policy_);
  store_->Flush();
}

std::shared_ptr<KeyComparator> TerminatingKeyStore::GetComparator() {
  TerminationGuard guard(policy_);
  return store_->GetComparator();
}

KeyStoreStats TerminatingKeyStore::GetCounters() {
  TerminationGuard guard(policy_);
  return store_->GetCounters();
}

void TerminatingKeyStore::DeleteAll() {
  TerminationGuard guard(policy_);
  store_->DeleteAll();
}

void TerminatingKeyStore::Backup(const boost::filesystem::path& destination) {
  TerminationGuard guard(policy_);
  store_->Backup(destination);
}

void TerminatingKeyStore::Quiesce() {
  TerminationGuard guard(policy_);
  store_->Quiesce();
}

void TerminatingKeyStore::Reconfigure(const Config::SettingList& settings) {
  TerminationGuard guard(policy_);
  store_->Reconfigure(settings);
}

uint32_t TerminatingKeyStore::GetMaxKeySize() const {
  TerminationGuard guard(policy_);
  return store_->GetMaxKeySize();
}

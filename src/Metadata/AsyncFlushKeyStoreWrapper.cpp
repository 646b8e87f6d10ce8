#include "Metadata/AsyncFlushKeyStoreWrapper.h"

#include <utility>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"

AsyncFlushKeyStoreWrapper::AsyncFlushKeyStoreWrapper(const std::shared_ptr<PersistentKeyStore>& store)
    : Logger("AsyncFlushKeyStore"), store_(store) {}

AsyncFlushKeyStoreWrapper::~AsyncFlushKeyStoreWrapper() = default;

MemRange AsyncFlushKeyStoreWrapper::Get(MemRange key, MutableBufferBase* buffer,
                                        const SnapshotHandle* snapshot) const {
  return store_->Get(key, buffer, snapshot);
}

bool AsyncFlushKeyStoreWrapper::Exists(MemRange key, const SnapshotHandle* snapshot) const {
  return store_->Exists(key, snapshot);
}

void AsyncFlushKeyStoreWrapper::Put(MemRange key, MemRange value) { store_->Put(key, value); }

void AsyncFlushKeyStoreWrapper::Delete(MemRange key) { store_->Delete(key); }

std::shared_ptr<WriteBatch> AsyncFlushKeyStoreWrapper::CreateWriteBatch() { return store_->CreateWriteBatch(); }

void AsyncFlushKeyStoreWrapper::CommitWrites(std::shared_ptr<WriteBatch> batch) {
  store_->CommitWrites(std::move(batch));
}

std::unique_ptr<KeyStoreIterator> AsyncFlushKeyStoreWrapper::GetIterator(const KeyRange& range,
                                                                         const SnapshotHandle* snapshot) {
  return store_->GetIterator(range, snapshot);
}

std::unique_ptr<KeyStoreReverseIterator> AsyncFlushKeyStoreWrapper::GetReverseIterator(
    const KeyRange& range, const SnapshotHandle* snapshot) {
  return store_->GetReverseIterator(range, snapshot);
}

std::unique_ptr<SnapshotHandle> AsyncFlushKeyStoreWrapper::CreateSnapshot() { return store_->CreateSnapshot(); }

KeyStoreSummaryStats AsyncFlushKeyStoreWrapper::GetStats() { return store_->GetStats(); }

void AsyncFlushKeyStoreWrapper::ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) {
  store_->ReleaseSnapshot(std::move(handle));
}

void AsyncFlushKeyStoreWrapper::Flush() {
  ORVIK_LOG_DEBUG(*this, "Scheduling flush");
  ResumableActor* caller = CurrentActor();
  std::shared_ptr<PersistentKeyStore> store = store_;
  auto future = PostAsyncFunction<void>(*caller->GetActorSystem(), [store] { store->Flush(); });
  future->Get(*caller);
}

std::shared_ptr<KeyComparator> AsyncFlushKeyStoreWrapper::GetComparator() { return store_->GetComparator(); }

KeyStoreStats AsyncFlushKeyStoreWrapper::GetCounters() { return store_->GetCounters(); }

void AsyncFlushKeyStoreWrapper::DeleteAll() { store_->DeleteAll(); }

void AsyncFlushKeyStoreWrapper::Backup(const boost::filesystem::path& destination) { store_->Backup(destination); }

void AsyncFlushKeyStoreWrapper::Quiesce() { store_->Quiesce(); }

void AsyncFlushKeyStoreWrapper::Reconfigure(const Config::SettingList& settings) { store_->Reconfigure(settings); }

uint32_t AsyncFlushKeyStoreWrapper::GetMaxKeySize() const { return store_->GetMaxKeySize(); }

PersistentKeyStore::OpenResult AsyncFlushKeyStoreWrapper::Open(const path& directory, ResourcePolicy policy) {
  return store_->Open(directory, policy);
}

void AsyncFlushKeyStoreWrapper::Close() { store_->Close(); }

void AsyncFlushKeyStoreWrapper::SetCorruptionHandler(const KeyStoreFatalErrorHandler& handler) {
  store_->SetCorruptionHandler(handler);
}

PersistentKeyStore::path AsyncFlushKeyStoreWrapper::GetPath() { return store_->GetPath(); }

std::unique_ptr<PersistentKeyStore> AsyncFlushKeyStoreWrapper::CreateReadOnlyClone() const {
  return store_->CreateReadOnlyClone();
}

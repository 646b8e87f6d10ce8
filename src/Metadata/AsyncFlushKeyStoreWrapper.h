// The client's local metadata database as the metadata services host hands
// it on: every operation reaches the wrapped store directly, except Flush,
// which runs on a worker of the actor system's worker pool while the calling
// actor waits without holding its worker thread.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyStore.h"

/// Takes no lock: forwarded operations run on the caller's thread, so the
/// wrapped store must be safe for operations that meet a running flush.
class AsyncFlushKeyStoreWrapper final : public PersistentKeyStore, public Logger {
 public:
  /// `store` must not be null.
  explicit AsyncFlushKeyStoreWrapper(const std::shared_ptr<PersistentKeyStore>& store);
  ~AsyncFlushKeyStoreWrapper() override;

  MemRange Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const override;
  bool Exists(MemRange key, const SnapshotHandle* snapshot) const override;
  void Put(MemRange key, MemRange value) override;
  void Delete(MemRange key) override;
  std::shared_ptr<WriteBatch> CreateWriteBatch() override;
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override;
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) override;
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range,
                                                              const SnapshotHandle* snapshot) override;
  std::unique_ptr<SnapshotHandle> CreateSnapshot() override;
  KeyStoreSummaryStats GetStats() override;
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) override;
  /// Runs the wrapped store's Flush on the worker pool and waits for it in
  /// the current resumable actor; its failure is thrown here. Outside a
  /// resumable actor's call throws InternalErrorException and flushes
  /// nothing.
  void Flush() override;
  std::shared_ptr<KeyComparator> GetComparator() override;
  KeyStoreStats GetCounters() override;
  void DeleteAll() override;
  void Backup(const boost::filesystem::path& destination) override;
  void Quiesce() override;
  void Reconfigure(const Config::SettingList& settings) override;
  uint32_t GetMaxKeySize() const override;
  OpenResult Open(const path& directory, ResourcePolicy policy) override;
  void Close() override;
  void SetCorruptionHandler(const KeyStoreFatalErrorHandler& handler) override;
  path GetPath() override;
  /// The wrapped store's own clone, not wrapped.
  std::unique_ptr<PersistentKeyStore> CreateReadOnlyClone() const override;

 private:
  // A flush in progress holds a reference too, so the store outlives it.
  std::shared_ptr<PersistentKeyStore> store_;
};

// The client's local metadata database as the metadata services host hands
// it on: every operation reaches the wrapped store directly, except Flush,
// which runs on a worker of the actor system's worker pool while the calling
// actor waits without holding its worker thread.
#pragma once

#include <memory>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/ForwardingPersistentKeyStore.h"
#include "KeyStore/Common/KeyStore.h"

/// Takes no lock: forwarded operations run on the caller's thread, so the
/// wrapped store must be safe for operations that meet a running flush. A
/// read-only clone is the wrapped store's own, not wrapped.
class AsyncFlushKeyStoreWrapper final : public ForwardingPersistentKeyStore<AsyncFlushKeyStoreWrapper>,
                                        public Logger {
 public:
  /// `store` must not be null.
  explicit AsyncFlushKeyStoreWrapper(const std::shared_ptr<PersistentKeyStore>& store);
  ~AsyncFlushKeyStoreWrapper() override;

  /// Runs the wrapped store's Flush on the worker pool and waits for it in
  /// the current resumable actor; its failure is thrown here. The worker
  /// announces the sync as a block of its thread (BlockingScope), so that
  /// the hosts waiting for that thread run elsewhere meanwhile. Outside a
  /// resumable actor's call throws InternalErrorException and flushes
  /// nothing.
  void Flush() override;

 private:
  friend class ForwardingKeyStore<AsyncFlushKeyStoreWrapper, PersistentKeyStore>;
  friend class ForwardingPersistentKeyStore<AsyncFlushKeyStoreWrapper>;

  PersistentKeyStore& ForwardTarget() const { return *store_; }

  // A flush in progress holds a reference too, so the store outlives it.
  std::shared_ptr<PersistentKeyStore> store_;
};

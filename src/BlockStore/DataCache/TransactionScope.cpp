/*
 * Ties a cache transaction to a C++ scope: construction begins it, and destruction rolls it back
 * unless done_ shows that a commit or rollback completed.
 */
#include "BlockStore/DataCache/TransactionScope.h"

#include <atomic>
#include <exception>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"

namespace BlockStore {

// If Begin throws, the destructor does not run, so no rollback is tried.
TransactionScope::TransactionScope(CacheTransactionBase& transaction)
    : transaction_(transaction), uncaughtAtStart_(std::uncaught_exceptions()) {
  transaction_.Begin();
}

TransactionScope::~TransactionScope() {
  if (!done_) {
    try {
      Rollback();
    } catch (...) {
      // A destructor lets nothing out; the transaction's own failure has
      // already been reported by the store that raised it.
    }
  }
}

void TransactionScope::Commit() {
  static std::atomic<Profiler*> profiler{nullptr};
  ProfileScope profile(profiler, "void BlockStore::TransactionScope::Commit()");
  transaction_.Commit();
  done_ = true;
}

void TransactionScope::Rollback() {
  static std::atomic<Profiler*> profiler{nullptr};
  ProfileScope profile(profiler, "void BlockStore::TransactionScope::Rollback()");
  transaction_.Rollback();
  // Set after the call, so a rollback that throws is tried once more by the destructor.
  done_ = true;
  const Logger& root = LoggingSystem::Instance();
  // Counts are compared because a scope opened during unwinding starts at 1; still 1 at its end
  // means no new exception.
  ORVIK_LOG_WARNING(root, "Cache transaction aborted"
                              << (std::uncaught_exceptions() != uncaughtAtStart_ ? " due to an unhandled exception."
                                                                                 : "."));
}

}  // namespace BlockStore

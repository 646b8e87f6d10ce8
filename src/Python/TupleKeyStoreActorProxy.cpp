#include "Python/TupleKeyStoreActorProxy.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace PythonModule {

namespace {

constexpr char kGlobalKeystore[] = "GlobalKeystore";

}  // namespace

TupleKeyStoreActorProxy::TupleKeyStoreActorProxy(ActorSystem* system) : system_(system) {}

TupleKeyStoreActorProxy::~TupleKeyStoreActorProxy() = default;

ActorRef TupleKeyStoreActorProxy::GetActorRef() const {
  {
    ThreadMutexLock lock(mutex_);
    if (keyStore_ != nullptr) {
      return keyStore_;
    }
  }
  // Looked up outside the lock: two first calls at once may both ask, and
  // both get the same actor.
  ActorRef found = system_->GetActorRef(kGlobalKeystore);
  if (found == nullptr) {
    ORVIK_THROW(InitException());
  }
  ThreadMutexLock lock(mutex_);
  if (keyStore_ == nullptr) {
    keyStore_ = std::move(found);
  }
  return keyStore_;
}

std::shared_ptr<TupleWriteBatch> TupleKeyStoreActorProxy::CreateWriteBatch() const {
  return CallExternal(0, GetActorRef(), &TupleKeyStore::CreateWriteBatch);
}

void TupleKeyStoreActorProxy::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  CallExternal(0, GetActorRef(), &TupleKeyStore::Commit, std::move(batch));
}

std::unique_ptr<IteratorBase<ConstTuple>> TupleKeyStoreActorProxy::GetIterator(const KeyRangeQuery& query) const {
  return CallExternal(0, GetActorRef(), &TupleKeyStore::GetIterator, query);
}

void TupleKeyStoreActorProxy::Flush() { CallExternal(0, GetActorRef(), &TupleKeyStore::Flush); }

}  // namespace PythonModule

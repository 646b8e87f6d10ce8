#include "Metadata/AsyncFlushKeyStoreWrapper.h"

#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"

AsyncFlushKeyStoreWrapper::AsyncFlushKeyStoreWrapper(const std::shared_ptr<PersistentKeyStore>& store)
    : Logger("AsyncFlushKeyStore"), store_(store) {}

AsyncFlushKeyStoreWrapper::~AsyncFlushKeyStoreWrapper() = default;

void AsyncFlushKeyStoreWrapper::Flush() {
  ORVIK_LOG_DEBUG(*this, "Scheduling flush");
  ResumableActor* caller = CurrentActor();
  std::shared_ptr<PersistentKeyStore> store = store_;
  auto future = PostAsyncFunction<void>(*caller->GetActorSystem(), [store] { store->Flush(); });
  future->Get(*caller);
}

#include "Metadata/AsyncFlushKeyStoreWrapper.h"

#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/Dispatcher.h"

AsyncFlushKeyStoreWrapper::AsyncFlushKeyStoreWrapper(const std::shared_ptr<PersistentKeyStore>& store)
    : Logger("AsyncFlushKeyStore"), store_(store) {}

AsyncFlushKeyStoreWrapper::~AsyncFlushKeyStoreWrapper() = default;

void AsyncFlushKeyStoreWrapper::Flush() {
  ORVIK_LOG_DEBUG(*this, "Scheduling flush");
  ResumableActor* caller = CurrentActor();
  std::shared_ptr<PersistentKeyStore> store = store_;
  auto future = PostAsyncFunction<void>(*caller->GetActorSystem(), [store] {
    // The sync blocks the worker's thread for as long as the disk takes, and
    // a flush that finds one running waits for the next: the hosts waiting
    // for this thread (the pool's, lingering here, among them, which every
    // other flush reaches first) go to the other threads meanwhile.
    const BlockingScope blocking;
    store->Flush();
  });
  future->Get(*caller);
}

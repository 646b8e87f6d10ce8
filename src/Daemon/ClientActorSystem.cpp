/*
 * Sizes a new dispatcher from the processor count and moves it into the actor system that will run
 * on it.
 */
#include "Daemon/ClientActorSystem.h"

#include <thread>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"

std::unique_ptr<ActorSystem> CreateClientActorSystem() {
  // hardware_concurrency may return 0 for an unknown count; the lower clamp still gives 4 workers.
  const uint32_t workers = DispatcherWorkerCount(std::thread::hardware_concurrency());
  auto dispatcher = std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(workers);
  return std::make_unique<ActorSystem>(std::move(dispatcher));
}

// What a component leaves behind in the process once stopped: the heap in
// use, the threads and descriptors, and the actors registered in its actor
// system. The start/stop loops of the kelsum clients count these, and the
// stores that must end their own threads.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Actors/ActorSystem.h"
#include "CallableTestSupport.h"
#include "TestDeadline.h"

namespace resource_counts {

/// The bytes the process's heap hands out now, over every arena: the small
/// blocks and the large ones malloc maps on their own.
inline size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

/// The entries of a directory: of "/proc/self/task" the threads, of
/// "/proc/self/fd" the open descriptors.
inline size_t EntriesOf(const char* directory) {
  size_t count = 0;
  for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
    ++count;
  }
  return count;
}

/// The process's own threads: those of "/proc/self/task" except the
/// kernel's io_uring workers ("iou-wrk-", "iou-sqp-"), which the kernel
/// starts and ends on its own schedule.
inline size_t ProcessThreads() {
  size_t count = 0;
  for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
    std::ifstream comm((it->path() / "comm").string());
    std::string name;
    std::getline(comm, name);
    count += name.rfind("iou-", 0) == 0 ? 0 : 1;
  }
  return count;
}

/// How many actors are registered in the system: those of `names`, and the
/// unnamed ones, which the system numbers from 1 on (the probe's number
/// tells how far it has come).
inline size_t RegisteredActors(ActorSystem& system, const std::vector<std::string>& names) {
  size_t count = 0;
  for (const std::string& name : names) {
    count += system.GetActorRef(name) != nullptr ? 1 : 0;
  }
  const ActorRef probe =
      system.CreateActorOf(system.GetDispatcher(), "", [] { return new callable_test::RunnerActor(); });
  const std::string uri = probe->GetUri();
  const int last = std::stoi(uri.substr(uri.rfind('/') + 1));
  for (int number = 1; number < last; ++number) {
    count += system.GetActorRef(std::to_string(number)) != nullptr ? 1 : 0;
  }
  system.StopActor(probe, test_support::kDeadline);
  return count;
}

}  // namespace resource_counts

// Clients of the hub for tests, each a client metadata-store actor built by
// the factory over an LMDB file of its own and reaching the hub's
// "MetaStoreService" through a proxy of its own. Kept apart from the tests'
// own headers: the hub's headers bring the file-locking records, whose entry
// type shares its name with the file-system entry record.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/Version.h"

namespace FsProcsTest {

class HubClients {
 public:
  /// A hub on a directory of its own, serving one kelsum.
  HubClients();
  ~HubClients();
  HubClients(const HubClients&) = delete;
  HubClients& operator=(const HubClients&) = delete;

  /// A started client with synchronisation resumed.
  ActorRef AddClient(NodeId node);
  /// The requests that reached a hub service so far.
  uint64_t RequestCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace FsProcsTest

// Clients of the hub for tests, each a client metadata-store actor built by
// the factory over an LMDB file of its own and reaching the hub's
// "KeyStoreService" through a proxy of its own. Kept apart from the tests'
// own headers: the hub's headers bring the file-locking records, whose entry
// type shares its name with the file-system entry record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleRange.h"

class ActorSystem;

namespace TestHub {
struct HubOptions;
}  // namespace TestHub

namespace FsProcsTest {

class HubClients {
 public:
  /// A hub on a directory of its own, serving one kelsum, with the options
  /// `adjust` changes (the locking service's clocks ...) when given.
  explicit HubClients(const std::function<void(TestHub::HubOptions&)>& adjust = {});
  /// Clients of a hub that runs elsewhere (the hub program in a process of
  /// its own), serving the kelsum "00112233-4455-6677-8899-aabbccddeeff" on
  /// `port` under the CA `caPem`; their stores live below `storeDirectory`
  /// (as "client<node>"), so that a node started again finds its own.
  HubClients(const std::string& caPem, uint16_t port, const boost::filesystem::path& storeDirectory);
  ~HubClients();
  HubClients(const HubClients&) = delete;
  HubClients& operator=(const HubClients&) = delete;

  /// A started client with synchronisation resumed; it writes the keys of
  /// `writeOnlyRanges` without fetching them, as a kelsum client does its
  /// GC markers.
  ActorRef AddClient(NodeId node, std::vector<TupleRange> writeOnlyRanges = {});
  /// The requests that reached a hub service so far; 0 for a hub elsewhere.
  uint64_t RequestCount() const;
  /// The plain keys of the live records the hub's metadata store holds in
  /// the plain range, read on the hub itself. The hub must run here.
  std::vector<Tuple> HubLiveKeys(const TupleRange& range) const;
  /// The actor system of the clients, whose transport reaches the hub: the
  /// home of any further actor that talks to a hub service.
  ActorSystem& System();
  /// The remote reference of the kelsum's hub service of that name.
  ActorRef Service(const std::string& service);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace FsProcsTest

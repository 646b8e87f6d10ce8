// A client's copy of a kelsum's principal and membership records, so that the
// client principal manager finds principals and checks changes without asking
// the hub each time. It is filled whole, on demand, from the principal
// service's listings; every change is checked against the copy, sent to the
// service and only then applied to the copy. It never watches the metadata
// store: its owner invalidates it when a remote change concerns it, and it
// invalidates itself when a change may have reached the hub without being
// applied here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Auth/V6/PrincipalHelper.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"

namespace Auth::V6 {

/// Not an actor and without locks: every call comes from the actor that owns
/// it (the user session), and the forwarded calls await the service's actor
/// there, so they must run inside a resumable actor's call. While one awaits,
/// the owner may make other calls (an invalidation among them).
class ClientPrincipalCache final : public PrincipalManagerKeyStoreAdapter, private Logger {
 public:
  /// How much of the service's records the copy reflects.
  enum class State : uint32_t {
    Empty = 0,
    Invalidated = 1,
    Loading = 2,  ///< a load is under way, or the last one failed
    LoginItemsLoaded = 3,
    Loaded = 4,
  };

  /// `service` is the actor of the principal service (a RemotePrincipalManager);
  /// nothing is sent until a load or a change.
  ClientPrincipalCache(ActorRef service, const std::shared_ptr<const PrincipalKeyValueHelperBase>& helper);
  ~ClientPrincipalCache() override;

  ClientPrincipalCache(const ClientPrincipalCache&) = delete;
  ClientPrincipalCache& operator=(const ClientPrincipalCache&) = delete;

  /// The changes: checked against the copy (PrincipalHelper's refusals, with
  /// nothing sent), sent and awaited, then applied to the copy. A time-out
  /// or a lost connection invalidates the copy and passes on; a refusal of
  /// the service passes on unchanged; a copy that cannot take a change the
  /// service accepted is invalidated and UserException "Principal operation
  /// failed!" is thrown. Of a principal with a SCRAM record only the
  /// principal record is kept here.
  void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override;
  void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override;
  void DeletePrincipal(const ConstTuple& key, NodeId node) override;
  void AddMembership(const ConstKeyValue& membership, NodeId node) override;
  void RemoveMembership(const ConstTuple& key, NodeId node) override;
  /// Forwarded to the service; the copy is not touched.
  ListResponse ListPrincipals(const ListPrincipalsParams& params) override;
  ListResponse ListMemberships(const ListMembershipsParams& params) override;
  /// With debug points on and the condition "TimeoutListLoginItems" set,
  /// TimeoutException "I/O timeout." without asking the service.
  ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) override;
  /// Over the copy only: never loads.
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;

  /// Every principal and membership, unless already Loaded.
  void EnsureLoaded();
  /// The current user's login items, unless LoginItemsLoaded or Loaded.
  void EnsureLoginItemsLoaded();
  /// The next Ensure call loads again, also when a load is under way now:
  /// that load no longer marks the copy loaded.
  void Invalidate();
  /// Empties the copy (logout). A load under way neither refills it nor
  /// marks it loaded; its caller fails with LoggedOutUserException.
  void Clear();
  State GetState() const { return state_; }

 private:
  using RemoteOperation = std::function<void()>;
  using LocalOperation = std::function<void()>;

  void Load();
  void LoadLoginItems();
  void Execute(const RemoteOperation& remote, const LocalOperation& local);
  /// Ends a load begun at invalidation count `begun` with its listing:
  /// `loaded` when nothing invalidated the copy since it began.
  void Finish(uint64_t begun, const std::shared_ptr<TupleWriteBatch>& batch, State loaded);
  /// Replaces the copy with the batch in one step.
  void Replace(const std::shared_ptr<TupleWriteBatch>& batch);

  ActorRef service_;
  TupleMemKeyStore store_;
  PrincipalHelper checks_;
  State state_ = State::Empty;
  /// Invalidations and clears so far: a load remembers the count it began
  /// at, and any step of it since tells that its listing may be stale.
  uint64_t invalidations_ = 0;
  /// The count the last Clear left: loads begun before it are the ended
  /// session's.
  uint64_t clearedAt_ = 0;
};

}  // namespace Auth::V6

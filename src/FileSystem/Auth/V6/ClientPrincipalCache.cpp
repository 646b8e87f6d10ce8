/*
 * Keeps a local copy of principal records in step with the service through two paths. Loads
 * collect the listings in a batch and swap it in through Finish, which compares the invalidation
 * count with the one the load began at. Changes pass a check against the copy, then Execute runs
 * the remote call and after it the local one. Awaits let other calls of the owner run in between,
 * so the state alone cannot tell whether a listing is still current; the count can. Readers must
 * call an Ensure method first.
 */
#include "FileSystem/Auth/V6/ClientPrincipalCache.h"

#include <exception>
#include <utility>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "DevSupport/DebugPointManager.h"

namespace Auth::V6 {

// checks_ is given a pointer to store_, so store_ has to stay declared before it: members are
// built in that order and destroyed in reverse.
ClientPrincipalCache::ClientPrincipalCache(ActorRef service,
                                           const std::shared_ptr<const PrincipalKeyValueHelperBase>& helper)
    : Logger("ClientPrincipalCache"), service_(std::move(service)), checks_(helper, &store_) {}

ClientPrincipalCache::~ClientPrincipalCache() = default;

void ClientPrincipalCache::CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) {
  checks_.ValidateCreatePrincipal(principal, scram);
  // The lambdas capture the arguments by reference, which holds because Execute runs both before
  // it returns. The empty ConstKeyValue stands where the SCRAM record would go.
  Execute(
      [&] { AwaitCallInCurrentActor(service_, &RemotePrincipalManager::CreatePrincipal, principal, scram, node); },
      [&] { checks_.PutPrincipalRecords(principal, ConstKeyValue(), ConstTuple()); });
}

void ClientPrincipalCache::UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) {
  checks_.ValidateUpdatePrincipal(principal, scram);
  Execute(
      [&] { AwaitCallInCurrentActor(service_, &RemotePrincipalManager::UpdatePrincipal, principal, scram, node); },
      [&] { checks_.PutPrincipalRecords(principal, ConstKeyValue(), ConstTuple()); });
}

void ClientPrincipalCache::DeletePrincipal(const ConstTuple& key, NodeId node) {
  checks_.ValidateDeletePrincipal(key);
  Execute([&] { AwaitCallInCurrentActor(service_, &RemotePrincipalManager::DeletePrincipal, key, node); },
          [&] { checks_.DeletePrincipalRecords(key, TupleRange()); });
}

void ClientPrincipalCache::AddMembership(const ConstKeyValue& membership, NodeId node) {
  checks_.ValidateAddMembership(membership);
  Execute([&] { AwaitCallInCurrentActor(service_, &RemotePrincipalManager::AddMembership, membership, node); },
          [&] { checks_.PutMembershipRecord(membership, ConstTuple()); });
}

void ClientPrincipalCache::RemoveMembership(const ConstTuple& key, NodeId node) {
  checks_.ValidateRemoveMembership(key);
  Execute([&] { AwaitCallInCurrentActor(service_, &RemotePrincipalManager::RemoveMembership, key, node); },
          [&] { checks_.DeleteMembershipRecord(key, ConstTuple()); });
}

RemotePrincipalManager::ListResponse ClientPrincipalCache::ListPrincipals(const ListPrincipalsParams& params) {
  return AwaitCallInCurrentActor(service_, &RemotePrincipalManager::ListPrincipals, params);
}

RemotePrincipalManager::ListResponse ClientPrincipalCache::ListMemberships(const ListMembershipsParams& params) {
  return AwaitCallInCurrentActor(service_, &RemotePrincipalManager::ListMemberships, params);
}

RemotePrincipalManager::ListLoginItemsResponse ClientPrincipalCache::ListLoginItems(
    const ListLoginItemsParams& params) {
  if (ORVIK_DEBUG_CONDITION("TimeoutListLoginItems")) {
    ORVIK_THROW(TimeoutException("I/O timeout."));
  }
  return AwaitCallInCurrentActor(service_, &RemotePrincipalManager::ListLoginItems, params);
}

std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> ClientPrincipalCache::GetIterator(
    const KeyRangeQuery& query) const {
  return store_.GetIterator(query);
}

void ClientPrincipalCache::EnsureLoaded() {
  // A load under way does not satisfy this test: a second caller that arrives in state Loading
  // starts a load of its own.
  if (state_ != State::Loaded) {
    Load();
  }
}

void ClientPrincipalCache::EnsureLoginItemsLoaded() {
  // A full copy serves login items as well, so Loaded needs no further request.
  if (state_ != State::LoginItemsLoaded && state_ != State::Loaded) {
    LoadLoginItems();
  }
}

void ClientPrincipalCache::Invalidate() {
  // The records stay in the store and can still be iterated. The count is stepped too, because a
  // later load may overwrite the state before an earlier one finishes.
  state_ = State::Invalidated;
  ++invalidations_;
}

void ClientPrincipalCache::Clear() {
  store_.DeleteAll();
  state_ = State::Empty;
  // If a load began at count 3 and the count is still 3, clearing sets both numbers to 4, and
  // Finish refuses that load since 3 < 4. A load begun after the clear remembers 4 and passes.
  clearedAt_ = ++invalidations_;
}

void ClientPrincipalCache::Replace(const std::shared_ptr<TupleWriteBatch>& batch) {
  // No suspension between the two, so no reader sees a half-filled copy.
  store_.DeleteAll();
  store_.Commit(batch);
}

void ClientPrincipalCache::Finish(uint64_t begun, const std::shared_ptr<TupleWriteBatch>& batch, State loaded) {
  if (begun < clearedAt_) {
    // The session the listing was for has ended: its records must not
    // outlive it here, nor be read as the next session's.
    ORVIK_THROW(LoggedOutUserException("There's no logged in user!"));
  }
  if (begun == invalidations_) {
    Replace(batch);
    state_ = loaded;
    return;
  }
  // Stale. A later load that nothing invalidated since it began left a
  // fresher copy; keep it where it holds at least what this load lists.
  if (state_ == State::Loaded || (state_ == State::LoginItemsLoaded && loaded == State::LoginItemsLoaded)) {
    return;
  }
  // Else this caller still gets a whole listing, and the next Ensure call
  // loads again.
  Replace(batch);
  // A full listing has just overwritten fresher login items, so their loaded state must not stand.
  // Otherwise the state is Loading or Invalidated here, and both already lead to a new load.
  if (state_ == State::LoginItemsLoaded) {
    state_ = State::Invalidated;
  }
}

void ClientPrincipalCache::Load() {
  // Read before the first await, since the count can step while a listing is pending.
  const uint64_t begun = invalidations_;
  state_ = State::Loading;
  // Everything is gathered here first. If either listing throws, the store still holds its earlier
  // records and the state stays Loading, so the next Ensure call tries again.
  auto batch = store_.CreateWriteBatch();
  // The service follows the cursors itself: its listings come back whole.
  for (const KeyValue& record : ListPrincipals(ListPrincipalsParams{}).records) {
    batch->Put(record.key, record.value);
  }
  for (const KeyValue& record : ListMemberships(ListMembershipsParams{}).records) {
    batch->Put(record.key, record.value);
  }
  Finish(begun, batch, State::Loaded);
}

void ClientPrincipalCache::LoadLoginItems() {
  const uint64_t begun = invalidations_;
  state_ = State::Loading;
  // The request names no user: the service lists the session's own.
  const ListLoginItemsResponse items = ListLoginItems(ListLoginItemsParams{});
  auto batch = store_.CreateWriteBatch();
  // Either principal may be absent from the answer, so each is put only when present.
  if (items.principal) {
    batch->Put(items.principal->key, items.principal->value);
  }
  for (const KeyValue& record : items.groups) {
    batch->Put(record.key, record.value);
  }
  for (const KeyValue& record : items.memberships) {
    batch->Put(record.key, record.value);
  }
  if (items.secondPrincipal) {
    batch->Put(items.secondPrincipal->key, items.secondPrincipal->value);
  }
  Finish(begun, batch, State::LoginItemsLoaded);
}

void ClientPrincipalCache::Execute(const RemoteOperation& remote, const LocalOperation& local) {
  try {
    // Any other exception leaves from here with the local step not run and the state unchanged.
    remote();
  } catch (const TimeoutException& e) {
    // Whether the hub made the change is open: the next load takes its view.
    ORVIK_LOG_ERROR(*this, "Principal operation timed out: " << e.what());
    Invalidate();
    throw;
  } catch (const TransportException& e) {
    ORVIK_LOG_ERROR(*this, "Principal operation failed because of lost connection: " << e.what());
    Invalidate();
    throw;
  }
  try {
    // By now the service has accepted the change, so a failure here means that the copy lags
    // behind it. The cause goes to the log only; the caller gets the general UserException.
    local();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(*this, "Principal operation failed: " << e.what());
    Invalidate();
    ORVIK_THROW(UserException("Principal operation failed!"));
  }
}

}  // namespace Auth::V6

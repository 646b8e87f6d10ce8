// The principal store over the tuple store that holds a kelsum's principal
// records (the kelsum's metadata store on the hub, or a copy of its principal
// records): every change is checked against the records there and written in
// one batch, so that a refused change leaves nothing behind.
#pragma once

#include <memory>

#include "FileSystem/Auth/V6/PrincipalHelper.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"
#include "KeyStore/Common/TupleKeyStore.h"

namespace Auth::V6 {

/// One change at a time, on the thread that owns the tuple store, which is
/// not owned and must outlive this object. The node id of a change is not
/// written: the store beneath stamps its records itself. Refusals are
/// PrincipalHelper's; the store's own failures pass through unchanged.
class KeyStorePrincipalStore final : public PrincipalManagerKeyStoreAdapter {
 public:
  KeyStorePrincipalStore(std::shared_ptr<const PrincipalKeyValueHelperBase> helper, TupleKeyStore& store);

  /// The principal must not exist yet.
  void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second, NodeId node) override;
  /// The principal must exist.
  void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second, NodeId node) override;
  /// Also its SCRAM record, its login items and every membership naming it.
  void DeletePrincipal(const ConstTuple& key, NodeId node) override;
  /// Both principals must exist and share their identity provider.
  void AddMembership(const ConstKeyValue& membership, NodeId node) override;
  void RemoveMembership(const ConstTuple& key, NodeId node) override;
  /// Whole listings in key order; the cursor returned is always empty, and
  /// a non-empty one given is refused (InvalidArgumentException).
  ListResponse ListPrincipals(const ListPrincipalsParams& params) override;
  ListResponse ListMemberships(const ListMembershipsParams& params) override;
  /// The principal's record, memberships and their groups; nothing without a
  /// principal id, which a store cannot choose (it knows no session). A
  /// membership whose group is missing is left out.
  ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) override;
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;

 private:
  ListResponse ListRange(const TupleRange& range, const ConstTuple& cursor) const;
  std::optional<KeyValue> Find(const ConstTuple& key) const;

  std::shared_ptr<const PrincipalKeyValueHelperBase> helper_;
  TupleKeyStore& store_;
  PrincipalHelper checks_;
};

}  // namespace Auth::V6

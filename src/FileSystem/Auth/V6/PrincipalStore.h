// Where a kelsum's principal records live, as the principal managers see it:
// the changes they make (each one call, carrying the node id of the client
// that made it) and the key-ordered reads they run over the records.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"

namespace Auth::V6 {

/// The principal changes and listings of the principal service. Each change
/// is one call: it is applied whole or, when it throws, not at all. A node id
/// of 0 names no node.
class RemotePrincipalManager {
 public:
  /// One record, owning its bytes.
  struct KeyValue {
    Tuple key;
    Tuple value;
  };
  /// An empty cursor starts at the first record.
  struct ListPrincipalsParams {
    Tuple cursor;
  };
  struct ListMembershipsParams {
    Tuple cursor;
  };
  /// Without a principal the service chooses whose login items it lists (the
  /// hub: the session's user).
  struct ListLoginItemsParams {
    std::optional<boost::uuids::uuid> principalId;
    Tuple cursor;
  };
  /// An empty cursor: the listing is complete.
  struct ListResponse {
    std::vector<KeyValue> records;
    Tuple cursor;
  };
  /// What a login needs: the user's record, its memberships and, by position,
  /// the group of each, and a further record the service may add.
  struct ListLoginItemsResponse {
    std::optional<KeyValue> principal;
    std::vector<KeyValue> groups;
    std::vector<KeyValue> memberships;
    std::optional<KeyValue> secondPrincipal;
    Tuple cursor;
  };

  virtual ~RemotePrincipalManager() = default;

  /// Stores a new principal record and, when its key is not empty, the second
  /// record (a password user's SCRAM record).
  virtual void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second, NodeId node) = 0;
  /// Replaces the value of an existing principal record (and the second
  /// record when its key is not empty).
  virtual void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& second, NodeId node) = 0;
  /// Removes the principal record with everything that belongs to it alone:
  /// its SCRAM record, its login items and every membership that names it
  /// (a member's membership holds the group's key protected for that member,
  /// so none may outlive either side).
  virtual void DeletePrincipal(const ConstTuple& key, NodeId node) = 0;
  virtual void AddMembership(const ConstKeyValue& membership, NodeId node) = 0;
  virtual void RemoveMembership(const ConstTuple& key, NodeId node) = 0;
  /// The principal records, then the membership records, from the cursor on.
  virtual ListResponse ListPrincipals(const ListPrincipalsParams& params) = 0;
  virtual ListResponse ListMemberships(const ListMembershipsParams& params) = 0;
  virtual ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) = 0;
};

/// The principal store of the common principal manager: the changes, and the
/// reads of the records they leave.
class PrincipalManagerKeyStoreAdapter : public RemotePrincipalManager {
 public:
  /// The records of the query's range in key order; the iterator stays valid
  /// while the store lives and no change is made through it.
  virtual std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) const = 0;
};

}  // namespace Auth::V6

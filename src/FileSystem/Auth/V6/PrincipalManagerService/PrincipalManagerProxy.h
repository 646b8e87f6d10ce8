// The client's actor for the hub's principal-manager service
// "PrincipalManagerService": every call of the remote principal-manager
// interface becomes one request (a listing: one per page) carrying the
// records as the raw bytes of their tuples.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "FileSystem/Auth/V6/PrincipalStore.h"
#include "Service/ServiceBase/ProxyBase.h"

namespace Auth::V6 {

/// Ids, deadlines, connection loss, tokens and stopping are the ProxyBase's;
/// see there for the threading. Refusals of the service with status 5 reach
/// the caller as UserException with the service's text; every other failure
/// as ProxyBase maps it. A listing pages until the service returns an empty
/// cursor and returns everything at once with an empty cursor; a failure on
/// any page (also an answer that is incomplete or malformed, refused whole:
/// InvalidArgumentException) returns nothing of it. Nothing is retried.
class PrincipalManagerProxy : public ProxyBase<RemotePrincipalManager> {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  /// `service`: the kelsum's "PrincipalManagerService"; the server session
  /// as the source of heartbeats and of session tokens. Any may be empty.
  PrincipalManagerProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource);
  ~PrincipalManagerProxy() override;

  /// A node of 0 is not sent; a `scram` with an empty key is not sent.
  void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override;
  void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override;
  void DeletePrincipal(const ConstTuple& key, NodeId node) override;
  void AddMembership(const ConstKeyValue& membership, NodeId node) override;
  void RemoveMembership(const ConstTuple& key, NodeId node) override;
  /// AssertionFailedException "Got same cursor twice: <cursor>" when a page
  /// hands back the cursor it was asked for.
  ListResponse ListPrincipals(const ListPrincipalsParams& params) override;
  ListResponse ListMemberships(const ListMembershipsParams& params) override;
  /// The principal id of the parameters is not sent: the service chooses.
  /// A later page's principal (and second principal) replaces an earlier
  /// one; the lists of every page are joined.
  ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) override;

 private:
  // With profiling on, each operation, page and send is timed under its
  // qualified name.
  std::unique_ptr<ResponseMessage> SendAndAwait(std::unique_ptr<RequestMessage> request);
  /// One page from `cursor`, its records appended; returns the next cursor.
  Tuple DoPartialListPrincipals(const Tuple& cursor, std::vector<KeyValue>& records);
  Tuple DoPartialListMemberships(const Tuple& cursor, std::vector<KeyValue>& records);
  void DoPartialListLoginItems(const Tuple& cursor, ListLoginItemsResponse& merged);
  Tuple ListPage(int type, const Tuple& cursor, std::vector<KeyValue>& records);
  using PageFunction = Tuple (PrincipalManagerProxy::*)(const Tuple&, std::vector<KeyValue>&);
  ListResponse ListAll(PageFunction page, const Tuple& cursor);
};

/// What the proxy reads of one answer's body (extension 205), for the
/// proxy and for tests of odd answers. An answer without the body is an
/// empty one. A body that lacks a required field, a record whose bytes are
/// not a tuple, or a login-items page whose lists differ in length is
/// refused whole: InvalidArgumentException, nothing appended.
namespace PrincipalManagerAnswers {

/// Appends the page's principals (or memberships) to `records` and returns
/// the page's cursor.
Tuple ReadListPage(const ResponseMessage& response, bool memberships,
                   std::vector<RemotePrincipalManager::KeyValue>& records);
/// Merges one login-items page into `merged`, its cursor included.
void MergeLoginItemsPage(const ResponseMessage& response, RemotePrincipalManager::ListLoginItemsResponse& merged);

}  // namespace PrincipalManagerAnswers

/// Makes a PrincipalManagerProxy for the actor system's create call.
Actor* CreatePrincipalManagerProxy(const ActorRef& service, const ActorRef& session);

}  // namespace Auth::V6

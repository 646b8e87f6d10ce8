// The principal-manager service of the in-memory kelsum, which has no hub:
// an actor that answers every call of the remote principal-manager interface
// itself from records held in memory, addressed exactly as the service's
// proxy is. It keeps a proxy's outward shape (built on the same proxy base,
// bound to a service actor that answers nothing), so that a caller cannot
// tell the two apart; nothing of a call is encoded, sent or stored.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"
#include "Service/ServiceBase/ProxyBase.h"

class ActorSystem;

namespace Auth::V6 {

/// What the mock's creator sets and reads besides the records.
class PrincipalManagerProxyMockControl {
 public:
  virtual ~PrincipalManagerProxyMockControl() = default;
  /// The service the mock is bound to (the dummy service).
  virtual std::shared_ptr<ActorRefBase> GetServiceRef() const = 0;
  /// The name of the principal whose login items ListLoginItems returns.
  virtual void SetLoginName(const std::string& name) = 0;
};

/// Records are deep copies of the callers' views, in the order they came;
/// keys match when equal as tuples (case-sensitive). Node ids are ignored.
/// No operation throws an error of its own or waits for anything; only the
/// actor touches the records, so nothing is locked.
class PrincipalManagerProxyMock : public ProxyBase<RemotePrincipalManager, PrincipalManagerProxyMockControl> {
 public:
  /// `service`: the dummy service; no heartbeat and no session-token source.
  explicit PrincipalManagerProxyMock(ActorRef service);
  ~PrincipalManagerProxyMock() override;

  /// Appends, with the SCRAM record (an empty key included); creating the
  /// same principal twice keeps two entries.
  void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override;
  /// Replaces every entry with the principal's key, and its SCRAM record.
  void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override;
  /// Removes the first entry with the key, and its SCRAM record; for a
  /// principal's key also every membership that names the principal as
  /// member or group.
  void DeletePrincipal(const ConstTuple& key, NodeId node) override;
  void AddMembership(const ConstKeyValue& membership, NodeId node) override;
  /// Removes every membership with the key.
  void RemoveMembership(const ConstTuple& key, NodeId node) override;
  /// Everything in stored order with an empty cursor; the parameters are not
  /// looked at. SCRAM records are never listed.
  ListResponse ListPrincipals(const ListPrincipalsParams& params) override;
  ListResponse ListMemberships(const ListMembershipsParams& params) override;
  /// The first principal named exactly as the login name; with a principal
  /// id, the memberships of that member, each with its group (the first
  /// stored group principal with the membership's group id); a membership
  /// whose group is not stored is left out, so the two lists stay paired.
  ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) override;

  std::shared_ptr<ActorRefBase> GetServiceRef() const override;
  void SetLoginName(const std::string& name) override;

 private:
  PrincipalKeyValueHelper keyValueHelper_;
  // Owner actor only. scramRecords_[i] belongs to principalRecords_[i].
  std::vector<KeyValue> principalRecords_;
  std::vector<KeyValue> scramRecords_;
  std::vector<KeyValue> membershipRecords_;
  std::string loginName_;
};

/// Creates the actors "DummyService" and "PrincipalManagerProxyMock" (bound
/// to it) on the system's dispatcher and returns the mock's reference. A
/// second call on the same system fails on the duplicate name.
std::shared_ptr<ActorRefBase> CreatePrincipalManagerProxyMock(ActorSystem* system);

/// From a thread outside the actors: stops the mock, then its service,
/// waiting at most `timeout` for each.
void StopPrincipalManagerProxyMock(ActorSystem* system, const std::shared_ptr<ActorRefBase>& mock,
                                   std::chrono::seconds timeout = std::chrono::seconds(300));

}  // namespace Auth::V6

// "PrincipalManagerService": the kelsum's users, groups and memberships as
// principal records in the hub's metadata store, changed and listed for the
// clients' principal-manager proxies (extension 205). The records live in
// the kelsum's metadata store, so the service hands each
// request to that actor and the work runs in its turns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HubSessions.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Session/Authentication/ScramHelper.h"
#include "Service/ServiceBase/ServiceBase.h"

namespace TestHub {

/// The principal records of a kelsum's metadata store, served in the store
/// actor's turns.
class HubPrincipalRecords {
 public:
  virtual ~HubPrincipalRecords() = default;
  /// Serves one request body (serialised PrincipalManagerRequestMsg) for the
  /// session user `login` of identity provider `provider` (empty: the
  /// kelsum's own; an empty login: no session); returns the serialised
  /// answer body. Listings answer at most `pageSize` records a page.
  virtual std::string ServePrincipalRequest(const std::string& body, const std::string& login,
                                            const std::string& provider, uint64_t pageSize) = 0;
  /// The SCRAM record stored with the user `login` (see StoredScramRecord).
  virtual std::optional<ScramRecord> GetStoredScramRecord(const std::string& login) = 0;
};

/// The work of HubPrincipalRecords over `store`. Changes go through the
/// principal store's checks and are written in one batch each; a refusal
/// (a principal that exists or does not, a membership across providers) is
/// UserException with its text, a body or record that does not decode
/// InvalidArgumentException, GET_PRINCIPAL "Unsupported request type".
/// Listings page in key order with the next record's key as the cursor; the
/// login items are those of the session's own user (type user, the
/// session's provider, name equal ignoring ASCII case), none without a session: its
/// record on every page, its memberships paged, each with its group (one
/// whose group is missing is left out). Nothing goes into the second
/// principal. Returns whether the store changed through `changed`.
std::string ServePrincipalRequest(TupleKeyStore& store, const std::string& body, const std::string& login,
                                  const std::string& provider, uint64_t pageSize, bool* changed);

/// The SCRAM record that the kelsum's clients stored with their user
/// `login` (type user, own provider, name equal ignoring ASCII case): the
/// one a password change wrote, which holds no server key. Empty when the
/// user or its record is missing, or the record is empty.
std::optional<ScramRecord> StoredScramRecord(TupleKeyStore& store, const std::string& login);

/// Status 5 with the refusal's text for a UserException of the records, so
/// that the client reads it as the user's; everything else as every
/// service answers it.
class PrincipalManagerService : public ServiceBase<CallableActor<>> {
 public:
  PrincipalManagerService(KeyStackVersion keyStack, ActorRef metaStore, std::shared_ptr<const HubTokens> tokens,
                          uint64_t pageSize);
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

 private:
  ActorRef metaStore_;
  std::shared_ptr<const HubTokens> tokens_;
  uint64_t pageSize_;
};

}  // namespace TestHub

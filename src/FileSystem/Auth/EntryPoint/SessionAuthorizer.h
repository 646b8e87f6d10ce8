// The authorizer of administrative operations in a linked kelsum: a proof
// is checked by the user session, and the record of an operation that took
// effect is stored, with the user's name and the time, in the kelsum's
// telemetry records.
//
// Threads: called from the REST server's threads, outside the actor system;
// every call blocks its thread until the actors answer, without a time
// limit. Holds no mutable state, so several threads may share one.
#pragma once

#include <optional>
#include <string>

#include "Actors/Fwd.h"
#include "ConfigManager/Client/EntryPointAuthorization.h"
#include "Platform/SecureString.h"

namespace Auth {

class SessionAuthorizer final : public EntryPointAuthorizer {
 public:
  /// `userSession` serves UserSession and SessionInfoProvider;
  /// `telemetryClient` serves the telemetry client's interface.
  SessionAuthorizer(ActorRef userSession, ActorRef telemetryClient);
  ~SessionAuthorizer() override;

  /// The password or the token of the proof, checked as below; a variant
  /// without a value throws std::bad_variant_access.
  void Authorize(const AuthorizationParams& params) const override;
  /// Nothing for an absent record; else the record under its name, made by
  /// MakeOperationRecord for the signed-in user. A failure to store it is
  /// the call's (ReportCompletedOperation keeps it from the entry point's
  /// caller).
  void ReportOperation(const std::optional<EntryPointOperation>& operation) const override;

  /// The signed-in principal's key with the password, checked by the
  /// session; its exception passes unchanged.
  void AuthorizeWithPassword(const SecureString& password) const;
  /// The token alone, checked by the session; the principal is not looked
  /// up.
  void AuthorizeWithWorkspaceToken(const SecureString& token) const;
  /// The text of the signed-in principal's key.
  std::string GetCurrentUserName() const;

 private:
  // Set in the constructor, then read-only.
  ActorRef userSession_;
  ActorRef telemetryClient_;
};

}  // namespace Auth

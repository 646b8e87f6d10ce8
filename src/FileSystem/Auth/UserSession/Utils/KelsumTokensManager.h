// The pair of tokens a kelsum login returned: the access token that other
// components present to the web service and the hub, and the refresh token
// that buys a new pair. The access token is renewed lazily, by the first
// request that finds it within five minutes of its expiry; one renewal runs
// at a time and every caller that arrives meanwhile waits for its outcome,
// failure included, on an actor event rather than a lock.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "Actors/ActorEvent.h"
#include "Actors/ActorRef.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Auth/UserSession/Utils/WebServiceResponseHelper.h"
#include "Platform/SecureString.h"

namespace Auth {

/// Owned by one resumable actor and used only inside its calls, one at a
/// time; interleaving happens only where an operation awaits. The owner may
/// replace or destroy the manager while a renewal is suspended: the renewal
/// then writes nothing into it, and every waiter fails with
/// InvalidSessionException "No active session".
class KelsumTokensManager {
 public:
  /// How long before its expiry the access token is renewed.
  static constexpr std::chrono::seconds kRenewMargin{300};

  /// Takes over `tokens` (its token texts are left empty). `loginClient`
  /// serves WebServiceLoginClient. Expiry is measured on `time` (null: the
  /// machine's clocks), against the receive times the tokens carry. Only
  /// inside a resumable actor's call (InternalErrorException otherwise).
  KelsumTokensManager(KelsumTokensData&& tokens, ActorRef loginClient, std::string workspaceId,
                      TimeSourcePtr time = {});
  /// Fails the waiters of an unfinished renewal with "No active session".
  ~KelsumTokensManager();
  KelsumTokensManager(const KelsumTokensManager&) = delete;
  KelsumTokensManager& operator=(const KelsumTokensManager&) = delete;

  /// The current access token, renewed first when IsRefreshNeeded holds;
  /// throws what the renewal ended with.
  SecureString GetKelsumToken();
  /// Whether the access token is within kRenewMargin of its expiry on the
  /// steady clock or on the wall clock.
  bool IsRefreshNeeded() const;
  /// Starts a renewal when none runs, else waits for the running one.
  /// Returns when the tokens are fresh; a refusal of the service
  /// (UnauthorizedException) reaches every caller as such, any other
  /// standard failure as a wrapped standard exception carrying its details.
  /// The tokens stay as they were after a failure.
  void AwaitRenewKelsumToken();
  /// Invalidates the current access token at the web service; never throws
  /// (a failure is logged on the root logger, "*** " and its text). Sends
  /// nothing when there is no token; keeps the token.
  void InvalidateKelsumTokenSafe();

 private:
  // What a suspended renewal still reaches when the manager is gone.
  struct State {
    State(KelsumTokensData&& tokens) : tokens(std::move(tokens)) {}
    KelsumTokensData tokens;
    // Set while no renewal runs; its waiters are the callers that arrived
    // during one.
    ActorEvent renewFinished{true};
    bool alive = true;
  };

  /// Hands `error` to every waiter and throws it to the renewing caller.
  template <typename T>
  [[noreturn]] static void FailAllRenewTokenCallers(State& state, const T& error) {
    state.renewFinished.Fail(ORVIK_MAKE_EXCEPTION_PTR(error));
    ORVIK_THROW(error);
  }

  // Set in the constructor, then read-only; the state's fields change only
  // in the owner actor's calls.
  const std::shared_ptr<State> state_;
  const ActorRef loginClient_;
  const std::string workspaceId_;
  const TimeSourcePtr time_;
  Logger logger_{"KelsumTokensManager"};
};

}  // namespace Auth

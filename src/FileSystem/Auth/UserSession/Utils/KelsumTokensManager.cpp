#include "FileSystem/Auth/UserSession/Utils/KelsumTokensManager.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Utils/ScopedAction.h"
#include "FileSystem/Auth/UserSession/WebServiceClient.h"

namespace Auth {

namespace {

// Whether `now` is at or past `received` + `ttlSeconds` - the margin. A time
// to live too long for the clock's range never comes due.
template <typename TimePoint>
bool IsDue(TimePoint now, TimePoint received, uint64_t ttlSeconds) {
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000) / 2;
  if (ttlSeconds > kMaxSeconds) {
    return false;
  }
  const auto deadline =
      received + std::chrono::seconds(static_cast<int64_t>(ttlSeconds)) - KelsumTokensManager::kRenewMargin;
  return now >= deadline;
}

}  // namespace

KelsumTokensManager::KelsumTokensManager(KelsumTokensData&& tokens, ActorRef loginClient, std::string workspaceId,
                                         TimeSourcePtr time)
    : state_(std::make_shared<State>(std::move(tokens))),
      loginClient_(std::move(loginClient)),
      workspaceId_(std::move(workspaceId)),
      time_(OrRealTime(std::move(time))) {}

KelsumTokensManager::~KelsumTokensManager() {
  state_->alive = false;
  if (!state_->renewFinished.IsSet()) {
    state_->renewFinished.Fail(ORVIK_MAKE_EXCEPTION_PTR(InvalidSessionException("No active session")));
  }
}

bool KelsumTokensManager::IsRefreshNeeded() const {
  const KelsumTokensData& tokens = state_->tokens;
  return IsDue(time_->SteadyNow(), tokens.receivedAt, tokens.accessTokenTtlSeconds) ||
         IsDue(time_->SystemNow(), tokens.receivedAtWallClock, tokens.accessTokenTtlSeconds);
}

SecureString KelsumTokensManager::GetKelsumToken() {
  // A waiter wakes in a later turn of the owner, which may have dropped the
  // manager meanwhile: read what it finds through the state only.
  const std::shared_ptr<State> state = state_;
  if (IsRefreshNeeded()) {
    AwaitRenewKelsumToken();
    if (!state->alive) {
      ORVIK_THROW(InvalidSessionException("No active session"));
    }
  }
  return state->tokens.accessToken;
}

void KelsumTokensManager::AwaitRenewKelsumToken() {
  // Nothing of `this` is touched after the first await: the owner may
  // destroy the manager while a renewal or a waiter is suspended.
  const std::shared_ptr<State> state = state_;
  if (!state->renewFinished.IsSet()) {
    ORVIK_LOG_DEBUG(logger_, "Refresh already in progress");
    state->renewFinished.Await();
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Refreshing kelsum tokens");
  state->renewFinished.Reset();
  const ScopedAction release([state] { state->renewFinished.Set(); });
  const ActorRef client = loginClient_;
  const std::string workspaceId = workspaceId_;
  const SecureString refreshToken = state->tokens.refreshToken;

  KelsumTokensData renewed;
  try {
    renewed =
        AwaitCallInCurrentActor(client, &WebServiceLoginClient::RefreshKelsumTokens, workspaceId, refreshToken);
  } catch (const UnauthorizedException& error) {
    FailAllRenewTokenCallers(*state, error);
  } catch (const std::exception& error) {
    FailAllRenewTokenCallers(*state, error);
  }
  if (!state->alive) {
    ORVIK_THROW(InvalidSessionException("No active session"));
  }
  state->tokens = std::move(renewed);
}

void KelsumTokensManager::InvalidateKelsumTokenSafe() {
  const SecureString token = state_->tokens.accessToken;
  if (token.empty()) {
    return;
  }
  const ActorRef client = loginClient_;
  const std::string workspaceId = workspaceId_;
  ExecuteSafe(
      [&] { AwaitCallInCurrentActor(client, &WebServiceLoginClient::InvalidateKelsumToken, workspaceId, token); });
}

}  // namespace Auth

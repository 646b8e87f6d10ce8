/*
 * Chooses the login method for a set of candidate records and clears key and principal data after
 * use. The choice is made once per attempt, and the context built here then both issues the
 * challenge and checks the proofs against it.
 */
#include "Session/Authentication/ServerAuthContext.h"

#include <utility>

#include "Session/Authentication/ServerRaviContext.h"
#include "Session/Authentication/ServerScramContext.h"

void LoginKeyPair::Clear() {
  publicKey.clear();
  // The protected key is no secret by itself, but it is what a password is
  // guessed against: leave nothing of it behind.
  PlatformInternal::CleanseMemory(protectedPrivateKey.data(), protectedPrivateKey.size());
  // clear() alone would leave the bytes in the buffer, so they are overwritten while the size
  // still covers them.
  protectedPrivateKey.clear();
  protectedPrivateKey.shrink_to_fit();
}

void LoginPrincipal::Clear() {
  id = boost::uuids::uuid{};
  keys.Clear();
  data.clear();
  name.clear();
  displayName.clear();
  email.clear();
  attributes = Tuple();
}

std::optional<LoginPrincipal> ServerAuthContext::Verify(const AuthProofParams& proofs) const {
  std::optional<VerifiedLogin> verified = VerifyLogin(proofs);
  if (!verified) {
    return std::nullopt;
  }
  return std::move(verified->principal);
}

// With records A (SCRAM), B and C (SCRAM), the context gets A and C, and `records` is left holding
// B. Without any SCRAM record `records` ends up as it came, in the same order. An empty list gives
// a RAVI context whose challenge has no entries and which accepts no one.
std::unique_ptr<ServerAuthContext> CreateServerAuthContext(const AuthInitParams& init, bool raviAlways,
                                                           std::vector<LoginRecord>& records) {
  std::vector<LoginRecord> scram;
  std::vector<LoginRecord> others;
  for (LoginRecord& record : records) {
    if (record.scram) {
      scram.push_back(std::move(record));
    } else {
      others.push_back(std::move(record));
    }
  }
  records = std::move(others);
  if (!scram.empty()) {
    return std::make_unique<ServerScramContext>(init, std::move(scram));
  }
  return std::make_unique<ServerRaviContext>(init, raviAlways, records);
}

// The source of Negotiate (SPNEGO) tokens with which the HTTPS session answers
// a proxy that asks for Negotiate authentication. The system attaches none;
// a deployment with such a proxy supplies one (over GSSAPI, for example).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Platform/SecureString.h"

class NegotiateTokenProvider {
 public:
  virtual ~NegotiateTokenProvider() = default;

  /// The base64 text of a token for the service principal, nothing when
  /// none can be made. Called on the thread that connects.
  virtual std::optional<SecureString> GenerateToken() = 0;

  /// The service principal the tokens are for, "HTTP/" and the proxy's host.
  const std::string& GetSpn() const { return spn_; }
  void SetSpn(std::string spn) { spn_ = std::move(spn); }

 private:
  std::string spn_;
};

// The key pair (and optional session token) that requests are signed with.
#pragma once

#include <string>

namespace Aws {
namespace Auth {

/// Never logged, never put into an error text.
class AWSCredentials {
 public:
  AWSCredentials() = default;
  AWSCredentials(std::string accessKeyId, std::string secretKey, std::string sessionToken = {})
      : accessKeyId_(std::move(accessKeyId)),
        secretKey_(std::move(secretKey)),
        sessionToken_(std::move(sessionToken)) {}

  const std::string& GetAWSAccessKeyId() const { return accessKeyId_; }
  const std::string& GetAWSSecretKey() const { return secretKey_; }
  const std::string& GetSessionToken() const { return sessionToken_; }
  bool IsEmpty() const { return accessKeyId_.empty() && secretKey_.empty(); }

 private:
  std::string accessKeyId_;
  std::string secretKey_;
  std::string sessionToken_;
};

}  // namespace Auth
}  // namespace Aws

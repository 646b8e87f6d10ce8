// Links to single objects of one bucket that carry their own signature and
// expiry, so that a plain HTTP client can read an object without the
// bucket's credentials. Signed locally: nothing is sent to the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Logging/Logger.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

namespace Aws {
namespace S3 {
class S3Client;
}
}  // namespace Aws

class PresignedUrlGenerator {
 public:
  virtual ~PresignedUrlGenerator() = default;
  virtual std::string GenerateGetUrl(const std::string& key, int64_t validitySeconds) const = 0;
  virtual std::string GenerateHeadUrl(const std::string& key, int64_t validitySeconds) const = 0;
};

/// Uses the provider's region, endpoint, protocol, proxy, credentials and
/// addressing as an S3 store would, never a remote cache. A URL is "" when
/// it cannot be signed (no credentials, a validity outside 1 to 604800 s).
/// Callable from any thread. The URLs carry their signature: never log them
/// whole (StripUrlQuery).
class S3PresignedUrlGenerator : public PresignedUrlGenerator {
 public:
  S3PresignedUrlGenerator(const std::string& bucket, const ObjectStoreProviderConfig& providerConfig,
                          const Logger& logger);
  ~S3PresignedUrlGenerator() override;

  std::string GenerateGetUrl(const std::string& key, int64_t validitySeconds) const override;
  std::string GenerateHeadUrl(const std::string& key, int64_t validitySeconds) const override;

 private:
  std::string bucket_;
  std::shared_ptr<Aws::S3::S3Client> client_;
};

// How the S3 store and the presigned URL generator build their S3 client:
// endpoint, scheme, proxy, credentials, time-outs, user agent, no retries,
// and, through a remote cache, the original S3 host announced and signed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Common/Logging/Logger.h"
#include "Compat/S3/S3Client.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/Interface/ObjectStore.h"

struct S3ClientParams {
  Logger logger;
  ObjectStoreProviderConfig providerConfig;
  ObjectStoreConcurrency concurrency;
  std::optional<RemoteCacheConfiguration> remoteCacheConfig;
  long requestTimeoutMs = 30000;
  long connectTimeoutMs = 10000;
};

namespace Aws {
namespace S3 {

/// Connects to the configured endpoint (the remote cache) but announces, and
/// signs, another host: the S3 host the cache stands in for.
class HostOverrideS3Client : public S3Client {
 public:
  using S3Client::S3Client;
  ~HostOverrideS3Client() override;

  /// Set once, right after construction.
  void SetHost(std::string host) { host_ = std::move(host); }
  const std::string& GetHost() const { return host_; }

 protected:
  void BuildHttpRequest(const AmazonWebServiceRequest& request,
                        const std::shared_ptr<Http::HttpRequest>& httpRequest) const override;

 private:
  std::string host_;
};

}  // namespace S3
}  // namespace Aws

/// The user agent of every S3 request.
inline constexpr const char* kS3UserAgent = "APN/1.0 Orvik/1.0 Orvik/3.7";

/// A new client that never retries (the scheduler does); a
/// HostOverrideS3Client while a remote cache is configured. Logs through the
/// given logger: never the secret key or the proxy's password.
std::shared_ptr<Aws::S3::S3Client> MakeS3Client(const S3ClientParams& params);

#include "ObjectStore/S3Store/S3ClientFactory.h"

#include <sstream>

#include "Compat/Client/RetryStrategy.h"
#include "ObjectStore/Common/ObjectStoreHttpHelpers.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"

namespace {

class DontRetry : public Aws::Client::RetryStrategy {
 public:
  bool ShouldRetry(const Aws::Client::AWSError<Aws::Client::CoreErrors>& /*error*/,
                   long /*attemptedRetries*/) const override {
    return false;
  }
  long CalculateDelayBeforeNextRetry(const Aws::Client::AWSError<Aws::Client::CoreErrors>& /*error*/,
                                     long /*attemptedRetries*/) const override {
    return 0;
  }
  long GetMaxAttempts() const override { return 0; }
};

std::string EndpointText(const TcpProxyConfig& proxy) {
  std::ostringstream text;
  const auto address = proxy.endpoint.address();
  if (address.is_v6()) {
    text << "[" << address.to_string() << "]";
  } else {
    text << address.to_string();
  }
  text << ":" << proxy.endpoint.port();
  return text.str();
}

}  // namespace

namespace Aws {
namespace S3 {

HostOverrideS3Client::~HostOverrideS3Client() = default;

void HostOverrideS3Client::BuildHttpRequest(const AmazonWebServiceRequest& request,
                                            const std::shared_ptr<Http::HttpRequest>& httpRequest) const {
  S3Client::BuildHttpRequest(request, httpRequest);
  httpRequest->SetHeaderValue("host", host_);
}

}  // namespace S3
}  // namespace Aws

std::shared_ptr<Aws::S3::S3Client> MakeS3Client(const S3ClientParams& params) {
  const ObjectStoreProviderConfig& provider = params.providerConfig;
  Aws::Client::ClientConfiguration configuration;
  configuration.userAgent = kS3UserAgent;
  configuration.maxConnections = params.concurrency.maxDownloadConns + params.concurrency.maxUploadConns;
  configuration.region = provider.region;
  if (params.remoteCacheConfig.has_value()) {
    ORVIK_LOG_DEBUG(params.logger, "Using Trevane endpoint " << params.remoteCacheConfig->location);
    configuration.endpointOverride = params.remoteCacheConfig->location;
    configuration.scheme = UsesHttpsToRemoteCache(*params.remoteCacheConfig, params.logger)
                               ? Aws::Http::Scheme::HTTPS
                               : Aws::Http::Scheme::HTTP;
  } else {
    ORVIK_LOG_DEBUG(params.logger, "Using S3 endpoint " << provider.endpoint);
    configuration.endpointOverride = provider.endpoint;
    configuration.scheme = provider.useHttps ? Aws::Http::Scheme::HTTPS : Aws::Http::Scheme::HTTP;
  }
  if (ApplyProxyToClientConfiguration(provider.proxy, configuration)) {
    ORVIK_LOG_INFO(params.logger, "S3Store using proxy server: " << EndpointText(provider.proxy));
  }
  configuration.requestTimeoutMs = params.requestTimeoutMs;
  configuration.connectTimeoutMs = params.connectTimeoutMs;
  configuration.retryStrategy = std::make_shared<DontRetry>();

  const bool haveCredentials = !provider.accessKeyId.empty() && !provider.secretKey.empty();
  if (!haveCredentials) {
    ORVIK_LOG_INFO(params.logger, "No S3 credentials provided, using default credentials provider chain.");
  }
  const auto policy = Aws::Client::AWSAuthV4Signer::PayloadSigningPolicy::Never;
  const auto option = Aws::S3::US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET;
  auto make = [&]<typename Client>() -> std::shared_ptr<Client> {
    if (haveCredentials) {
      return std::make_shared<Client>(Aws::Auth::AWSCredentials(provider.accessKeyId, provider.secretKey),
                                      configuration, policy, provider.virtualAddressing, option);
    }
    return std::make_shared<Client>(configuration, policy, provider.virtualAddressing, option);
  };
  std::shared_ptr<Aws::S3::S3Client> client;
  if (params.remoteCacheConfig.has_value()) {
    auto overriding = make.operator()<Aws::S3::HostOverrideS3Client>();
    const std::string host = !provider.endpoint.empty()
                                 ? provider.endpoint
                                 : Aws::S3::S3Endpoint::ForRegion(provider.region, false, false);
    ORVIK_LOG_DEBUG(params.logger, "Original S3 endpoint " << host);
    ORVIK_LOG_DEBUG(params.logger, "Overriden endpoint " << configuration.endpointOverride);
    overriding->SetHost(host);
    client = std::move(overriding);
  } else {
    client = make.operator()<Aws::S3::S3Client>();
  }
  ORVIK_LOG_TRACE(params.logger, "Configured S3 client for '" << provider.region << "' with UserAgent='"
                                                              << configuration.userAgent << "'");
  return client;
}

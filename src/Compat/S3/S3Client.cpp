#include "Compat/S3/S3Client.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Compat/Http/CurlHttpClient.h"
#include "Compat/Http/HttpResponse.h"
#include "Compat/Utils/Logging/LogSystemInterface.h"
#include "Compat/Utils/Threading/Executor.h"
#include "Compat/S3/S3Responses.h"

namespace Aws {
namespace S3 {

namespace {

using Utils::Logging::LogLevel;

constexpr const char* kTag = "S3Client";
// Handlers only turn outcomes into results: a few threads serve every
// request of a client.
constexpr size_t kOwnExecutorThreads = 2;

Auth::AWSCredentials EnvironmentCredentials() {
  const char* id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  const char* token = std::getenv("AWS_SESSION_TOKEN");
  if (id == nullptr || secret == nullptr) {
    return {};
  }
  return Auth::AWSCredentials(id, secret, token == nullptr ? "" : token);
}

}  // namespace

class S3Client::Impl {
 public:
  Impl(Auth::AWSCredentials credentials, const Client::ClientConfiguration& configuration,
       Client::AWSAuthV4Signer::PayloadSigningPolicy policy, bool virtualAddressing)
      : configuration_(configuration),
        signer_(credentials, "s3", configuration.region.empty() ? "us-east-1" : configuration.region, policy),
        signs_(!credentials.GetAWSAccessKeyId().empty() && !credentials.GetAWSSecretKey().empty()),
        virtualAddressing_(virtualAddressing),
        endpoint_(EndpointOf(configuration)),
        executor_(configuration.executor != nullptr
                      ? configuration.executor
                      : std::make_shared<Utils::Threading::PooledThreadExecutor>(kOwnExecutorThreads)),
        http_(std::make_unique<Http::CurlHttpClient>(configuration)) {}

  ~Impl() {
    // The HTTP client ends what is in flight first; its handlers still find
    // the executor, which then runs them before it goes.
    http_.reset();
  }

  static Http::URI EndpointOf(const Client::ClientConfiguration& configuration) {
    const std::string scheme = Http::SchemeName(configuration.scheme);
    if (configuration.endpointOverride.empty()) {
      return Http::URI(scheme + "://" + S3Endpoint::ForRegion(configuration.region));
    }
    if (configuration.endpointOverride.find("://") != std::string::npos) {
      return Http::URI(configuration.endpointOverride);
    }
    return Http::URI(scheme + "://" + configuration.endpointOverride);
  }

  Http::URI UriOf(const std::string& bucket, const std::string* key) const {
    Http::URI uri = endpoint_;
    if (virtualAddressing_) {
      uri.SetAuthority(bucket + "." + uri.GetAuthority());
    } else {
      uri.AddPathSegment(bucket);
    }
    if (key != nullptr) {
      // No segment would name the bucket itself: a read would return its
      // listing as the object's bytes.
      if (key->empty()) {
        ORVIK_THROW(InvalidArgumentException("An object key cannot be empty"));
      }
      uri.AddPathSegments(*key);
    }
    return uri;
  }

  template <typename Request, typename Outcome, typename Handler>
  void Run(const S3Client& client, Http::HttpMethod method, Http::URI uri, const Request& request,
           Outcome (*outcomeOf)(const Http::HttpResponse&), const Handler& handler,
           const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
    auto copy = std::make_shared<const Request>(request);
    auto httpRequest = std::make_shared<Http::HttpRequest>(std::move(uri), method);
    client.BuildHttpRequest(*copy, httpRequest);
    std::shared_ptr<Utils::Threading::Executor> executor = executor_;
    auto deliver = [&client, copy, handler, context, outcomeOf,
                    executor](std::shared_ptr<Http::HttpResponse> response) {
      auto task = [&client, copy, handler, context, outcomeOf, response = std::move(response)] {
        Outcome outcome = outcomeOf(*response);
        const Http::HttpRequest& sent = response->GetOriginatingRequest();
        if (!outcome.IsSuccess()) {
          ORVIK_AWS_LOGSTREAM(LogLevel::Warn, kTag,
                              Http::HttpMethodName(sent.GetMethod())
                                  << " " << sent.GetUri().GetURIString(false) << " failed: HTTP "
                                  << static_cast<int>(outcome.GetError().GetResponseCode()) << " "
                                  << outcome.GetError().GetExceptionName() << " "
                                  << outcome.GetError().GetMessage());
        } else {
          ORVIK_AWS_LOGSTREAM(LogLevel::Debug, kTag,
                              Http::HttpMethodName(sent.GetMethod())
                                  << " " << sent.GetUri().GetURIString(false) << " -> "
                                  << static_cast<int>(response->GetResponseCode()));
        }
        handler(&client, *copy, std::move(outcome), context);
      };
      if (!executor->Submit(task)) {
        task();
      }
    };
    if (signs_ && !signer_.SignRequest(*httpRequest)) {
      auto response = std::make_shared<Http::HttpResponse>(httpRequest);
      response->SetResponseBody(new std::stringstream());
      response->SetClientError(Http::ClientErrorType::NETWORK_CONNECTION, "The request could not be signed");
      deliver(std::move(response));
      return;
    }
    http_->MakeRequestAsync(httpRequest, deliver);
  }

  std::string Presign(const std::string& bucket, const std::string& key, Http::HttpMethod method,
                      long long expirationInSeconds) const {
    Http::HttpRequest request(UriOf(bucket, &key), method);
    if (!signs_ || !signer_.PresignRequest(request, expirationInSeconds)) {
      return {};
    }
    return request.GetUri().GetURIString(true);
  }

  const Client::ClientConfiguration configuration_;

 private:
  const Client::AWSAuthV4Signer signer_;
  const bool signs_;
  const bool virtualAddressing_;
  const Http::URI endpoint_;
  const std::shared_ptr<Utils::Threading::Executor> executor_;
  std::unique_ptr<Http::CurlHttpClient> http_;
};

S3Client::S3Client(const Auth::AWSCredentials& credentials, const Client::ClientConfiguration& configuration,
                   Client::AWSAuthV4Signer::PayloadSigningPolicy signPayloads, bool useVirtualAddressing,
                   US_EAST_1_REGIONAL_ENDPOINT_OPTION /*option*/)
    : impl_(std::make_unique<Impl>(credentials, configuration, signPayloads, useVirtualAddressing)) {}

S3Client::S3Client(const Client::ClientConfiguration& configuration,
                   Client::AWSAuthV4Signer::PayloadSigningPolicy signPayloads, bool useVirtualAddressing,
                   US_EAST_1_REGIONAL_ENDPOINT_OPTION option)
    : S3Client(EnvironmentCredentials(), configuration, signPayloads, useVirtualAddressing, option) {}

S3Client::~S3Client() = default;

const Client::ClientConfiguration& S3Client::GetConfiguration() const { return impl_->configuration_; }

void S3Client::BuildHttpRequest(const AmazonWebServiceRequest& request,
                                const std::shared_ptr<Http::HttpRequest>& httpRequest) const {
  for (const auto& [name, value] : request.GetRequestSpecificHeaders()) {
    httpRequest->SetHeaderValue(name, value);
  }
  if (std::shared_ptr<std::iostream> body = request.GetBody()) {
    if (!httpRequest->HasHeader("content-length")) {
      body->seekg(0, std::ios_base::end);
      const std::streamoff length = body->tellg();
      body->seekg(0, std::ios_base::beg);
      httpRequest->SetHeaderValue("content-length", std::to_string(length));
    }
    httpRequest->AddContentBody(std::move(body));
  }
  httpRequest->SetResponseStreamFactory(request.GetResponseStreamFactory());
  httpRequest->SetContinueRequestHandler(request.GetContinueRequestHandler());
}

void S3Client::GetObjectAsync(const Model::GetObjectRequest& request,
                              const GetObjectResponseReceivedHandler& handler,
                              const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_GET, impl_->UriOf(request.GetBucket(), &request.GetKey()), request,
             &GetObjectOutcomeFromResponse, handler, context);
}

void S3Client::PutObjectAsync(const Model::PutObjectRequest& request,
                              const PutObjectResponseReceivedHandler& handler,
                              const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_PUT, impl_->UriOf(request.GetBucket(), &request.GetKey()), request,
             &PutObjectOutcomeFromResponse, handler, context);
}

void S3Client::HeadObjectAsync(const Model::HeadObjectRequest& request,
                               const HeadObjectResponseReceivedHandler& handler,
                               const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_HEAD, impl_->UriOf(request.GetBucket(), &request.GetKey()), request,
             &HeadObjectOutcomeFromResponse, handler, context);
}

void S3Client::DeleteObjectAsync(const Model::DeleteObjectRequest& request,
                                 const DeleteObjectResponseReceivedHandler& handler,
                                 const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_DELETE, impl_->UriOf(request.GetBucket(), &request.GetKey()), request,
             &DeleteObjectOutcomeFromResponse, handler, context);
}

void S3Client::ListObjectsAsync(const Model::ListObjectsRequest& request,
                                const ListObjectsResponseReceivedHandler& handler,
                                const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  Http::URI uri = impl_->UriOf(request.GetBucket(), nullptr);
  if (request.MarkerHasBeenSet()) {
    uri.AddQueryStringParameter("marker", request.GetMarker());
  }
  if (request.MaxKeysHasBeenSet()) {
    uri.AddQueryStringParameter("max-keys", std::to_string(request.GetMaxKeys()));
  }
  if (request.PrefixHasBeenSet()) {
    uri.AddQueryStringParameter("prefix", request.GetPrefix());
  }
  impl_->Run(*this, Http::HttpMethod::HTTP_GET, std::move(uri), request, &ListObjectsOutcomeFromResponse, handler,
             context);
}

void S3Client::CreateBucketAsync(const Model::CreateBucketRequest& request,
                                 const CreateBucketResponseReceivedHandler& handler,
                                 const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_PUT, impl_->UriOf(request.GetBucket(), nullptr), request,
             &CreateBucketOutcomeFromResponse, handler, context);
}

void S3Client::DeleteBucketAsync(const Model::DeleteBucketRequest& request,
                                 const DeleteBucketResponseReceivedHandler& handler,
                                 const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_DELETE, impl_->UriOf(request.GetBucket(), nullptr), request,
             &DeleteBucketOutcomeFromResponse, handler, context);
}

std::string S3Client::GeneratePresignedUrl(const std::string& bucket, const std::string& key,
                                           Http::HttpMethod method, long long expirationInSeconds) const {
  return impl_->Presign(bucket, key, method, expirationInSeconds);
}

std::string S3Endpoint::ForRegion(const std::string& regionName, bool useDualStack,
                                  bool usEast1UseRegionalEndpoint) {
  const std::string region = regionName.empty() ? "us-east-1" : regionName;
  std::string host = "s3.";
  if (useDualStack) {
    host += "dualstack.";
  }
  if (region != "us-east-1" || usEast1UseRegionalEndpoint || useDualStack) {
    host += region + ".";
  }
  host += "amazonaws.com";
  if (region.starts_with("cn-")) {
    host += ".cn";
  }
  return host;
}

}  // namespace S3
}  // namespace Aws

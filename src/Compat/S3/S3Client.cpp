#include "Compat/S3/S3Client.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include "Compat/Http/CurlHttpClient.h"
#include "Compat/Http/HttpResponse.h"
#include "Compat/Utils/Logging/LogSystemInterface.h"
#include "Compat/Utils/Threading/Executor.h"
#include "Compat/Utils/Xml/XmlSerializer.h"

namespace Aws {
namespace S3 {

namespace {

using Utils::Logging::LogLevel;

constexpr const char* kTag = "S3Client";
// Enough of an error document for its code and message; the rest is dropped.
constexpr std::streamoff kMaxErrorBody = 64 * 1024;
// Handlers only turn outcomes into results: a few threads serve every
// request of a client.
constexpr size_t kOwnExecutorThreads = 2;

struct ErrorName {
  const char* name;
  S3Errors type;
};

constexpr ErrorName kErrorNames[] = {
    {"IncompleteSignature", S3Errors::INCOMPLETE_SIGNATURE},
    {"InternalFailure", S3Errors::INTERNAL_FAILURE},
    {"InternalError", S3Errors::INTERNAL_FAILURE},
    {"InvalidAction", S3Errors::INVALID_ACTION},
    {"InvalidClientTokenId", S3Errors::INVALID_CLIENT_TOKEN_ID},
    {"InvalidParameterCombination", S3Errors::INVALID_PARAMETER_COMBINATION},
    {"InvalidQueryParameter", S3Errors::INVALID_QUERY_PARAMETER},
    {"InvalidParameterValue", S3Errors::INVALID_PARAMETER_VALUE},
    {"MissingAction", S3Errors::MISSING_ACTION},
    {"MissingAuthenticationToken", S3Errors::MISSING_AUTHENTICATION_TOKEN},
    {"MissingParameter", S3Errors::MISSING_PARAMETER},
    {"OptInRequired", S3Errors::OPT_IN_REQUIRED},
    {"RequestExpired", S3Errors::REQUEST_EXPIRED},
    {"ServiceUnavailable", S3Errors::SERVICE_UNAVAILABLE},
    {"Throttling", S3Errors::THROTTLING},
    {"ThrottlingException", S3Errors::THROTTLING},
    {"ValidationError", S3Errors::VALIDATION},
    {"AccessDenied", S3Errors::ACCESS_DENIED},
    {"AccessDeniedException", S3Errors::ACCESS_DENIED},
    {"ResourceNotFound", S3Errors::RESOURCE_NOT_FOUND},
    {"UnrecognizedClient", S3Errors::UNRECOGNIZED_CLIENT},
    {"MalformedQueryString", S3Errors::MALFORMED_QUERY_STRING},
    {"RequestTimeTooSkewed", S3Errors::REQUEST_TIME_TOO_SKEWED},
    {"InvalidSignature", S3Errors::INVALID_SIGNATURE},
    {"SignatureDoesNotMatch", S3Errors::SIGNATURE_DOES_NOT_MATCH},
    {"InvalidAccessKeyId", S3Errors::INVALID_ACCESS_KEY_ID},
    {"RequestTimeout", S3Errors::REQUEST_TIMEOUT},
    {"BucketAlreadyExists", S3Errors::BUCKET_ALREADY_EXISTS},
    {"BucketAlreadyOwnedByYou", S3Errors::BUCKET_ALREADY_OWNED_BY_YOU},
    {"InvalidObjectState", S3Errors::INVALID_OBJECT_STATE},
    {"NoSuchBucket", S3Errors::NO_SUCH_BUCKET},
    {"NoSuchKey", S3Errors::NO_SUCH_KEY},
    {"NoSuchUpload", S3Errors::NO_SUCH_UPLOAD},
    {"ObjectAlreadyInActiveTierError", S3Errors::OBJECT_ALREADY_IN_ACTIVE_TIER},
    {"ObjectNotInActiveTierError", S3Errors::OBJECT_NOT_IN_ACTIVE_TIER},
};

S3Errors TypeOfName(const std::string& name) {
  for (const ErrorName& entry : kErrorNames) {
    if (name == entry.name) {
      return entry.type;
    }
  }
  return S3Errors::UNKNOWN;
}

int StatusOf(const Http::HttpResponse& response) { return static_cast<int>(response.GetResponseCode()); }

bool IsSuccess(const Http::HttpResponse& response) {
  const int status = StatusOf(response);
  return !response.HasClientError() && status >= 200 && status < 300;
}

// What was written into the response body, read back from its start; the
// body stream may be the caller's memory, which the error document then
// occupies (the caller's buffer holds nothing useful after a failure anyway).
std::string ReadBody(const Http::HttpResponse& response, std::streamoff limit) {
  std::iostream& body = response.GetResponseBody();
  body.clear();
  const std::streamoff end = body.tellp();
  if (end <= 0) {
    return {};
  }
  body.seekg(0, std::ios_base::beg);
  std::string text(static_cast<size_t>(std::min(end, limit)), '\0');
  body.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(body.gcount()));
  body.clear();
  return text;
}

int64_t ContentLength(const Http::HttpResponse& response) {
  const std::string& text = response.GetHeader("content-length");
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

Model::Metadata UserMetadata(const Http::HttpResponse& response) {
  static constexpr std::string_view kPrefix = "x-amz-meta-";
  Model::Metadata metadata;
  for (const auto& [name, value] : response.GetHeaders()) {
    if (name.starts_with(kPrefix)) {
      metadata.emplace(name.substr(kPrefix.size()), value);
    }
  }
  return metadata;
}

S3Error NetworkError(const std::string& message) { return S3Error(S3Errors::NETWORK_CONNECTION, "", message, true); }

S3Error ErrorOf(const Http::HttpResponse& response) {
  const int status = StatusOf(response);
  // A status came back but the error document did not fit the response
  // stream (a small download buffer): the status still tells.
  const bool statusTells = status >= 300 && (!response.HasClientError() ||
                                             response.GetClientErrorType() == Http::ClientErrorType::BODY_TOO_LARGE);
  if (!statusTells) {
    return NetworkError(response.HasClientError() ? response.GetClientErrorMessage()
                                                  : "Unexpected HTTP status " + std::to_string(status));
  }
  const std::string payload = ReadBody(response, kMaxErrorBody);
  std::string name;
  std::string message;
  std::string requestId = response.GetHeader("x-amz-request-id");
  if (!payload.empty()) {
    const Utils::Xml::XmlDocument document = Utils::Xml::XmlDocument::CreateFromXmlString(payload);
    const Utils::Xml::XmlNode root = document.GetRootElement();
    if (!root.IsNull() && root.GetName() == "Error") {
      name = root.FirstChild("Code").IsNull() ? "" : root.FirstChild("Code").GetText();
      message = root.FirstChild("Message").IsNull() ? "" : root.FirstChild("Message").GetText();
      if (requestId.empty() && !root.FirstChild("RequestId").IsNull()) {
        requestId = root.FirstChild("RequestId").GetText();
      }
    }
  }
  S3Errors type = name.empty() ? S3Errors::UNKNOWN : TypeOfName(name);
  if (name.empty()) {
    // A HEAD (or an empty error body) tells only its status.
    if (status == 404) {
      type = S3Errors::RESOURCE_NOT_FOUND;
    } else if (status == 403) {
      type = S3Errors::ACCESS_DENIED;
    }
    message = "HTTP " + std::to_string(status);
  }
  const bool retryable = status >= 500 || status == 429 || type == S3Errors::THROTTLING ||
                         type == S3Errors::REQUEST_TIMEOUT || type == S3Errors::SLOW_DOWN;
  S3Error error(type, name, message, retryable);
  error.SetResponseCode(response.GetResponseCode());
  error.SetResponseHeaders(response.GetHeaders());
  error.SetRequestId(std::move(requestId));
  error.SetPayload(payload);
  return error;
}

Model::GetObjectOutcome GetObjectOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  Model::GetObjectResult result;
  result.SetContentLength(ContentLength(response));
  result.SetMetadata(UserMetadata(response));
  result.SetETag(response.GetHeader("etag"));
  return result;
}

Model::PutObjectOutcome PutObjectOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  Model::PutObjectResult result;
  result.SetETag(response.GetHeader("etag"));
  return result;
}

Model::HeadObjectOutcome HeadObjectOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  Model::HeadObjectResult result;
  result.SetContentLength(ContentLength(response));
  result.SetLastModified(Utils::DateTime::FromRfc1123(response.GetHeader("last-modified")));
  result.SetMetadata(UserMetadata(response));
  result.SetETag(response.GetHeader("etag"));
  return result;
}

Model::DeleteObjectOutcome DeleteObjectOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  return Model::DeleteObjectResult();
}

std::string ChildText(const Utils::Xml::XmlNode& node, std::string_view name) {
  const Utils::Xml::XmlNode child = node.FirstChild(name);
  return child.IsNull() ? std::string() : child.GetText();
}

Model::ListObjectsOutcome ListObjectsOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  const std::string text = ReadBody(response, std::numeric_limits<std::streamoff>::max());
  const Utils::Xml::XmlDocument document = Utils::Xml::XmlDocument::CreateFromXmlString(text);
  const Utils::Xml::XmlNode root = document.GetRootElement();
  if (root.IsNull() || root.GetName() != "ListBucketResult") {
    return S3Error(S3Errors::UNKNOWN, "MalformedListing", "The listing could not be read", true);
  }
  Model::ListObjectsResult result;
  result.SetIsTruncated(ChildText(root, "IsTruncated") == "true");
  result.SetNextMarker(ChildText(root, "NextMarker"));
  for (Utils::Xml::XmlNode entry = root.FirstChild("Contents"); !entry.IsNull();
       entry = entry.NextNode("Contents")) {
    Model::Object object;
    object.SetKey(ChildText(entry, "Key"));
    object.SetLastModified(Utils::DateTime::FromIso8601(ChildText(entry, "LastModified")));
    const std::string size = ChildText(entry, "Size");
    int64_t value = 0;
    std::from_chars(size.data(), size.data() + size.size(), value);
    object.SetSize(value);
    result.AddContents(std::move(object));
  }
  return result;
}

Model::CreateBucketOutcome CreateBucketOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  return Model::CreateBucketResult();
}

Model::DeleteBucketOutcome DeleteBucketOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  return NoResult();
}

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
             &GetObjectOutcomeOf, handler, context);
}

void S3Client::PutObjectAsync(const Model::PutObjectRequest& request,
                              const PutObjectResponseReceivedHandler& handler,
                              const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_PUT, impl_->UriOf(request.GetBucket(), &request.GetKey()), request,
             &PutObjectOutcomeOf, handler, context);
}

void S3Client::HeadObjectAsync(const Model::HeadObjectRequest& request,
                               const HeadObjectResponseReceivedHandler& handler,
                               const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_HEAD, impl_->UriOf(request.GetBucket(), &request.GetKey()), request,
             &HeadObjectOutcomeOf, handler, context);
}

void S3Client::DeleteObjectAsync(const Model::DeleteObjectRequest& request,
                                 const DeleteObjectResponseReceivedHandler& handler,
                                 const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_DELETE, impl_->UriOf(request.GetBucket(), &request.GetKey()), request,
             &DeleteObjectOutcomeOf, handler, context);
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
  impl_->Run(*this, Http::HttpMethod::HTTP_GET, std::move(uri), request, &ListObjectsOutcomeOf, handler, context);
}

void S3Client::CreateBucketAsync(const Model::CreateBucketRequest& request,
                                 const CreateBucketResponseReceivedHandler& handler,
                                 const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_PUT, impl_->UriOf(request.GetBucket(), nullptr), request,
             &CreateBucketOutcomeOf, handler, context);
}

void S3Client::DeleteBucketAsync(const Model::DeleteBucketRequest& request,
                                 const DeleteBucketResponseReceivedHandler& handler,
                                 const std::shared_ptr<const Client::AsyncCallerContext>& context) const {
  impl_->Run(*this, Http::HttpMethod::HTTP_DELETE, impl_->UriOf(request.GetBucket(), nullptr), request,
             &DeleteBucketOutcomeOf, handler, context);
}

std::string S3Client::GeneratePresignedUrl(const std::string& bucket, const std::string& key,
                                           Http::HttpMethod method, long long expirationInSeconds) const {
  return impl_->Presign(bucket, key, method, expirationInSeconds);
}

std::string S3Endpoint::ForRegion(const std::string& regionName, bool useDualStack,
                                  bool USEast1UseRegionalEndpoint) {
  const std::string region = regionName.empty() ? "us-east-1" : regionName;
  std::string host = "s3.";
  if (useDualStack) {
    host += "dualstack.";
  }
  if (region != "us-east-1" || USEast1UseRegionalEndpoint || useDualStack) {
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

#include "Compat/Auth/AWSAuthV4Signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

namespace Aws {
namespace Client {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr long long kMaxPresignSeconds = 7 * 24 * 3600;

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Hashes the body from its position to its end and puts the position back.
bool BodySha256Hex(std::iostream& body, std::string& hash) {
  body.clear();
  const std::streampos start = body.tellg();
  if (start == std::streampos(-1)) {
    return false;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  char chunk[16384];
  while (body.read(chunk, sizeof(chunk)) || body.gcount() > 0) {
    EVP_DigestUpdate(context, chunk, static_cast<size_t>(body.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  body.clear();
  body.seekg(start);
  if (!body) {
    return false;
  }
  hash = Hex(digest, length);
  return true;
}

std::string AmzDate(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[17];
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string HostHeader(const Http::URI& uri) {
  std::string host =
      uri.GetAuthority().find(':') != std::string::npos ? "[" + uri.GetAuthority() + "]" : uri.GetAuthority();
  const uint16_t defaultPort = uri.GetScheme() == Http::Scheme::HTTPS ? 443 : 80;
  if (uri.GetPort() != defaultPort) {
    host += ":" + std::to_string(uri.GetPort());
  }
  return host;
}

bool IsUnsignedHeader(const std::string& name) {
  return name == "authorization" || name == "user-agent" || name == "expect" || name == "x-amzn-trace-id";
}

// Trimmed, with each run of spaces inside collapsed to one.
std::string CanonicalValue(const std::string& value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) {
      out.push_back(' ');
      space = false;
    }
    out.push_back(c);
  }
  return out;
}

std::string CanonicalQuery(const Http::URI& uri) {
  std::vector<std::pair<std::string, std::string>> parameters;
  for (const auto& [key, value] : uri.GetQueryStringParameters()) {
    if (key == "X-Amz-Signature") {
      continue;
    }
    parameters.emplace_back(Utils::StringUtils::URLEncode(key), Utils::StringUtils::URLEncode(value));
  }
  std::sort(parameters.begin(), parameters.end());
  std::string query;
  for (const auto& [key, value] : parameters) {
    if (!query.empty()) {
      query += '&';
    }
    query += key + "=" + value;
  }
  return query;
}

}  // namespace

AWSAuthV4Signer::AWSAuthV4Signer(Auth::AWSCredentials credentials, std::string serviceName, std::string region,
                                 PayloadSigningPolicy policy)
    : credentials_(std::move(credentials)),
      serviceName_(std::move(serviceName)),
      region_(std::move(region)),
      policy_(policy) {}

std::string AWSAuthV4Signer::Scope(const std::string& amzDate) const {
  return amzDate.substr(0, 8) + "/" + region_ + "/" + serviceName_ + "/aws4_request";
}

SigV4Signature AWSAuthV4Signer::ComputeSignature(const Http::HttpRequest& request, const std::string& amzDate,
                                                 const std::string& payloadHash) const {
  SigV4Signature result;
  std::string canonicalHeaders;
  for (const auto& [name, value] : request.GetHeaders()) {  // names are lower case and sorted
    if (IsUnsignedHeader(name)) {
      continue;
    }
    canonicalHeaders += name + ":" + CanonicalValue(value) + "\n";
    if (!result.signedHeaders.empty()) {
      result.signedHeaders += ';';
    }
    result.signedHeaders += name;
  }
  const std::string path = request.GetUri().GetURLEncodedPath();
  std::string& canonical = result.canonicalRequest;
  canonical.append(Http::HttpMethodName(request.GetMethod())).append("\n");
  canonical.append(path.empty() ? "/" : path).append("\n");
  canonical.append(CanonicalQuery(request.GetUri())).append("\n");
  canonical.append(canonicalHeaders).append("\n");
  canonical.append(result.signedHeaders).append("\n");
  canonical.append(payloadHash);
  std::string& toSign = result.stringToSign;
  toSign.append(kAlgorithm).append("\n").append(amzDate).append("\n");
  toSign.append(Scope(amzDate)).append("\n").append(Sha256Hex(canonical));
  const std::string dateKey = Hmac("AWS4" + credentials_.GetAWSSecretKey(), amzDate.substr(0, 8));
  const std::string regionKey = Hmac(dateKey, region_);
  const std::string serviceKey = Hmac(regionKey, serviceName_);
  const std::string signingKey = Hmac(serviceKey, "aws4_request");
  const std::string signature = Hmac(signingKey, result.stringToSign);
  result.signature = Hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  return result;
}

bool AWSAuthV4Signer::SignRequest(Http::HttpRequest& request) const {
  return SignRequest(request, std::chrono::system_clock::now());
}

bool AWSAuthV4Signer::SignRequest(Http::HttpRequest& request, std::chrono::system_clock::time_point now) const {
  if (credentials_.GetAWSAccessKeyId().empty() || credentials_.GetAWSSecretKey().empty()) {
    return false;
  }
  std::string payloadHash = request.GetHeaderValue("x-amz-content-sha256");
  if (payloadHash.empty()) {
    if (policy_ == PayloadSigningPolicy::Never) {
      payloadHash = kUnsignedPayload;
    } else if (request.GetContentBody() == nullptr) {
      payloadHash = Sha256Hex("");
    } else if (!BodySha256Hex(*request.GetContentBody(), payloadHash)) {
      return false;
    }
  }
  const std::string amzDate = AmzDate(now);
  if (!request.HasHeader("host")) {
    request.SetHeaderValue("host", HostHeader(request.GetUri()));
  }
  request.SetHeaderValue("x-amz-date", amzDate);
  request.SetHeaderValue("x-amz-content-sha256", payloadHash);
  if (!credentials_.GetSessionToken().empty()) {
    request.SetHeaderValue("x-amz-security-token", credentials_.GetSessionToken());
  }
  request.DeleteHeader("authorization");
  const SigV4Signature signature = ComputeSignature(request, amzDate, payloadHash);
  std::string authorization(kAlgorithm);
  authorization.append(" Credential=").append(credentials_.GetAWSAccessKeyId()).append("/");
  authorization.append(Scope(amzDate)).append(", SignedHeaders=").append(signature.signedHeaders);
  authorization.append(", Signature=").append(signature.signature);
  request.SetHeaderValue("authorization", std::move(authorization));
  return true;
}

bool AWSAuthV4Signer::PresignRequest(Http::HttpRequest& request, long long expirationSeconds) const {
  return PresignRequest(request, expirationSeconds, std::chrono::system_clock::now());
}

bool AWSAuthV4Signer::PresignRequest(Http::HttpRequest& request, long long expirationSeconds,
                                     std::chrono::system_clock::time_point now) const {
  if (credentials_.GetAWSAccessKeyId().empty() || credentials_.GetAWSSecretKey().empty() || expirationSeconds < 1 ||
      expirationSeconds > kMaxPresignSeconds) {
    return false;
  }
  const std::string amzDate = AmzDate(now);
  if (!request.HasHeader("host")) {
    request.SetHeaderValue("host", HostHeader(request.GetUri()));
  }
  std::string signedHeaders;
  for (const auto& [name, value] : request.GetHeaders()) {
    if (!IsUnsignedHeader(name)) {
      signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }
  }
  Http::URI& uri = request.GetUri();
  uri.AddQueryStringParameter("X-Amz-Algorithm", kAlgorithm);
  uri.AddQueryStringParameter("X-Amz-Credential", credentials_.GetAWSAccessKeyId() + "/" + Scope(amzDate));
  uri.AddQueryStringParameter("X-Amz-Date", amzDate);
  uri.AddQueryStringParameter("X-Amz-Expires", std::to_string(expirationSeconds));
  if (!credentials_.GetSessionToken().empty()) {
    uri.AddQueryStringParameter("X-Amz-Security-Token", credentials_.GetSessionToken());
  }
  uri.AddQueryStringParameter("X-Amz-SignedHeaders", signedHeaders);
  const SigV4Signature signature = ComputeSignature(request, amzDate, kUnsignedPayload);
  uri.AddQueryStringParameter("X-Amz-Signature", signature.signature);
  return true;
}

}  // namespace Client
}  // namespace Aws

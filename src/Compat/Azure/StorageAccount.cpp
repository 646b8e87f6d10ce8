#include "Compat/Azure/StorageAccount.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace azure {
namespace storage {

namespace {

std::string Base64Encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// Strict: only complete groups of the standard alphabet, '=' only as padding.
bool Base64Decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) {
    return false;
  }
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') {
      return false;
    }
  }
  std::vector<unsigned char> decoded(text.size() / 4 * 3 + 1);
  if (!text.empty() && EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size())) < 0) {
    return false;
  }
  const size_t length = text.empty() ? 0 : text.size() / 4 * 3 - padding;
  bytes.assign(reinterpret_cast<const char*>(decoded.data()), length);
  return true;
}

std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string IsoUtc(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

constexpr const char* kDevelopmentAccount = "devstoreaccount1";
// The emulator's published, well-known key: it guards nothing.
constexpr const char* kDevelopmentKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

}  // namespace

storage_credentials::storage_credentials(std::string accountName, const std::string& base64Key)
    : accountName_(std::move(accountName)) {
  if (!Base64Decode(base64Key, key_)) {
    ORVIK_THROW(InvalidArgumentException("Invalid account key"));
  }
}

cloud_storage_account::cloud_storage_account(storage_credentials credentials, const std::string& endpointSuffix,
                                             bool useHttps)
    : credentials_(std::move(credentials)) {
  blobEndpoint_.SetScheme(useHttps ? Aws::Http::Scheme::HTTPS : Aws::Http::Scheme::HTTP);
  blobEndpoint_.SetAuthority(credentials_.account_name() + ".blob." + endpointSuffix);
}

cloud_storage_account cloud_storage_account::development_storage_account(const std::string& blobEndpoint) {
  cloud_storage_account account;
  account.credentials_ = storage_credentials(kDevelopmentAccount, kDevelopmentKey);
  account.blobEndpoint_ = Aws::Http::URI(blobEndpoint);
  if (account.blobEndpoint_.GetPathSegments().empty()) {
    account.blobEndpoint_.AddPathSegment(kDevelopmentAccount);
  }
  return account;
}

cloud_storage_account cloud_storage_account::parse(const std::string& connectionString) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < connectionString.size()) {
    size_t end = connectionString.find(';', start);
    if (end == std::string::npos) {
      end = connectionString.size();
    }
    const std::string field = connectionString.substr(start, end - start);
    start = end + 1;
    if (field.empty()) {
      continue;
    }
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0) {
      ORVIK_THROW(InvalidArgumentException("Invalid connection string"));
    }
    fields[field.substr(0, equals)] = field.substr(equals + 1);
  }
  if (fields.size() == 1 && fields.contains("UseDevelopmentStorage")) {
    if (fields["UseDevelopmentStorage"] != "true") {
      ORVIK_THROW(InvalidArgumentException("Invalid connection string"));
    }
    return development_storage_account("http://127.0.0.1:10000/devstoreaccount1");
  }
  if (!fields.contains("AccountName") || !fields.contains("AccountKey")) {
    ORVIK_THROW(InvalidArgumentException("Invalid connection string"));
  }
  storage_credentials credentials(fields["AccountName"], fields["AccountKey"]);
  if (fields.contains("BlobEndpoint")) {
    cloud_storage_account account;
    account.credentials_ = std::move(credentials);
    account.blobEndpoint_ = Aws::Http::URI(fields["BlobEndpoint"]);
    return account;
  }
  const std::string protocol =
      fields.contains("DefaultEndpointsProtocol") ? fields["DefaultEndpointsProtocol"] : "https";
  if (protocol != "https" && protocol != "http") {
    ORVIK_THROW(InvalidArgumentException("Invalid connection string"));
  }
  const std::string suffix = fields.contains("EndpointSuffix") ? fields["EndpointSuffix"] : "core.windows.net";
  return cloud_storage_account(std::move(credentials), suffix, protocol == "https");
}

std::string cloud_storage_account::get_shared_access_signature(const account_shared_access_policy& policy) const {
  if (policy.allow_http && !IsLoopbackHost(blobEndpoint_.GetAuthority())) {
    ORVIK_THROW(InvalidArgumentException("A shared access signature allows HTTP only for a loopback address"));
  }
  const std::string protocols = policy.allow_http ? "https,http" : "https";
  const std::string expiry = IsoUtc(policy.expiry);
  // The layout of the signed versions from 2015-04-05 up to 2020-12-06
  // (kStorageVersion is one of them): no encryption scope.
  const std::string stringToSign = credentials_.account_name() + "\n" + policy.permissions + "\n" + policy.services +
                                   "\n" + policy.resource_types + "\n" + "\n" + expiry + "\n" + "\n" + protocols +
                                   "\n" + kStorageVersion + "\n";
  const std::string signature = Base64Encode(HmacSha256(credentials_.account_key(), stringToSign));
  using Aws::Utils::StringUtils::URLEncode;
  return "sv=" + std::string(kStorageVersion) + "&ss=" + URLEncode(policy.services) +
         "&srt=" + URLEncode(policy.resource_types) + "&sp=" + URLEncode(policy.permissions) +
         "&se=" + URLEncode(expiry) + "&spr=" + URLEncode(protocols) + "&sig=" + URLEncode(signature);
}

bool IsLoopbackHost(const std::string& host) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "localhost" || name.ends_with(".localhost")) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  }
  return false;
}

std::string SharedKeyStringToSign(const std::string& accountName, const shared_key_request& request) {
  const auto header = [&](const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : Trim(found->second);
  };
  std::string contentLength = header("content-length");
  if (contentLength == "0") {
    contentLength.clear();
  }
  std::string text = request.method + "\n" + header("content-encoding") + "\n" + header("content-language") + "\n" +
                     contentLength + "\n" + header("content-md5") + "\n" + header("content-type") + "\n" +
                     header("date") + "\n" + header("if-modified-since") + "\n" + header("if-match") + "\n" +
                     header("if-none-match") + "\n" + header("if-unmodified-since") + "\n" + header("range") + "\n";
  // The map keeps the x-ms- headers sorted by their lower-case names.
  for (const auto& [name, value] : request.headers) {
    if (name.starts_with("x-ms-")) {
      text += name + ":" + Trim(value) + "\n";
    }
  }
  text += "/" + accountName + request.uri.GetURLEncodedPath();
  // Parameters by lower-case name; the values of one name sorted and joined.
  std::map<std::string, std::vector<std::string>> parameters;
  for (const auto& [name, value] : request.uri.GetQueryStringParameters()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    parameters[lower].push_back(value);
  }
  for (auto& [name, values] : parameters) {
    std::sort(values.begin(), values.end());
    text += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      text += (i == 0 ? "" : ",") + values[i];
    }
  }
  return text;
}

std::string SharedKeyAuthorization(const storage_credentials& credentials, const shared_key_request& request) {
  const std::string signature = Base64Encode(
      HmacSha256(credentials.account_key(), SharedKeyStringToSign(credentials.account_name(), request)));
  return "SharedKey " + credentials.account_name() + ":" + signature;
}

std::string FormatHttpDate(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::time_t ParseHttpDate(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') {
    return -1;
  }
  return timegm(&parts);
}

}  // namespace storage
}  // namespace azure

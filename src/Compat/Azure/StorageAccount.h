// The least of an Azure Blob storage client that the Azure store needs, on
// cpprestsdk: an account (name, key, service address), SharedKey signing of
// requests and account shared-access signatures. Names follow the ones the
// store's code is written against.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "Compat/Http/URI.h"

namespace azure {
namespace storage {

/// The API version every request and signature is made for: one that the
/// service and its local emulator both accept.
inline constexpr const char* kStorageVersion = "2019-12-12";

/// An account name and its key (the decoded bytes, not the Base64 text).
class storage_credentials {
 public:
  storage_credentials() = default;
  /// InvalidArgumentException "Invalid account key" when `base64Key` is not
  /// Base64 text.
  storage_credentials(std::string accountName, const std::string& base64Key);

  const std::string& account_name() const { return accountName_; }
  const std::string& account_key() const { return key_; }

 private:
  std::string accountName_;
  std::string key_;
};

/// What an account shared-access signature grants.
struct account_shared_access_policy {
  /// Seconds since the Unix epoch.
  std::time_t expiry = 0;
  /// Letters of "racwdlup", in that order; the store grants "rc".
  std::string permissions;
  /// "b" for the blob service.
  std::string services = "b";
  /// "o" for objects.
  std::string resource_types = "o";
  /// Whether plain HTTP may carry requests signed with it.
  bool allow_http = false;
};

class cloud_storage_account {
 public:
  cloud_storage_account() = default;
  /// The blob service of the account at "<scheme>://<account>.blob.<suffix>".
  cloud_storage_account(storage_credentials credentials, const std::string& endpointSuffix, bool useHttps);
  /// The local storage emulator's account, at `blobEndpoint` with the
  /// account's name as the first path segment.
  static cloud_storage_account development_storage_account(const std::string& blobEndpoint);
  /// "UseDevelopmentStorage=true", or "AccountName=..;AccountKey=..;
  /// BlobEndpoint=..[;DefaultEndpointsProtocol=..][;EndpointSuffix=..]";
  /// InvalidArgumentException for anything else.
  static cloud_storage_account parse(const std::string& connectionString);

  const storage_credentials& credentials() const { return credentials_; }
  /// The service address; blobs are under it as "/<container>/<blob>".
  const Aws::Http::URI& blob_endpoint() const { return blobEndpoint_; }

  /// The query-string form of an account SAS ("sv=..&ss=..&...&sig=.."). A
  /// policy that allows HTTP is refused with InvalidArgumentException unless
  /// the account's address is on the loopback interface: a token that travels
  /// unencrypted is as good as the key for its lifetime.
  std::string get_shared_access_signature(const account_shared_access_policy& policy) const;

 private:
  storage_credentials credentials_;
  Aws::Http::URI blobEndpoint_;
};

/// Whether `host` (a name or an address, IPv6 with or without brackets)
/// names this machine's loopback interface.
bool IsLoopbackHost(const std::string& host);

/// The SharedKey signature of one blob-service request.
struct shared_key_request {
  std::string method;
  Aws::Http::URI uri;
  /// Header names in lower case.
  std::map<std::string, std::string> headers;
};

/// The string the service signs for the request (for logs of a refused
/// signature and for tests; it holds no secret).
std::string SharedKeyStringToSign(const std::string& accountName, const shared_key_request& request);
/// "SharedKey <account>:<signature>".
std::string SharedKeyAuthorization(const storage_credentials& credentials, const shared_key_request& request);

/// RFC 1123 date as the x-ms-date header carries it.
std::string FormatHttpDate(std::time_t time);
/// The seconds since the epoch of an RFC 1123 date; -1 when it is not one.
std::time_t ParseHttpDate(const std::string& text);

}  // namespace storage
}  // namespace azure

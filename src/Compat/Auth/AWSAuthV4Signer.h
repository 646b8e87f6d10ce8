// Signature Version 4: requests signed in their Authorization header, and
// presigned URLs that carry their signature and expiry in the query.
#pragma once

#include <chrono>
#include <string>

#include "Compat/Auth/AWSCredentials.h"
#include "Compat/Http/HttpRequest.h"

namespace Aws {
namespace Client {

/// What one signature was computed over, for tests and for comparing with
/// the string to sign a service reports back on a mismatch.
struct SigV4Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;range;x-amz-date"
  std::string signature;      // lower-case hex
};

class AWSAuthV4Signer {
 public:
  /// Never: the payload is sent as "UNSIGNED-PAYLOAD" (TLS protects it, and
  /// hashing it would read every body twice). Always: its SHA-256 is signed.
  enum class PayloadSigningPolicy { Always, Never };

  AWSAuthV4Signer(Auth::AWSCredentials credentials, std::string serviceName, std::string region,
                  PayloadSigningPolicy policy);

  /// Adds "host" (when absent), "x-amz-date", "x-amz-content-sha256", the
  /// session token when there is one and "authorization". Every header the
  /// request holds then is signed, except "authorization", "user-agent",
  /// "expect" and "x-amzn-trace-id". With Always, the body stream is read to
  /// its end and put back where it was. False (and nothing changed) without
  /// credentials, or when the body stream cannot be read and put back.
  bool SignRequest(Http::HttpRequest& request) const;
  bool SignRequest(Http::HttpRequest& request, std::chrono::system_clock::time_point now) const;

  /// Adds the "X-Amz-*" query parameters of a URL valid for
  /// `expirationSeconds` (1 to 604800), signing "host" and any other header
  /// the request holds. False without credentials or with an expiry outside
  /// that range.
  bool PresignRequest(Http::HttpRequest& request, long long expirationSeconds) const;
  bool PresignRequest(Http::HttpRequest& request, long long expirationSeconds,
                      std::chrono::system_clock::time_point now) const;

  /// The signature of `request` as it stands (its headers and query taken as
  /// they are) at `amzDate` ("YYYYMMDDTHHMMSSZ") over `payloadHash`.
  SigV4Signature ComputeSignature(const Http::HttpRequest& request, const std::string& amzDate,
                                  const std::string& payloadHash) const;

 private:
  std::string Scope(const std::string& amzDate) const;

  Auth::AWSCredentials credentials_;
  std::string serviceName_;
  std::string region_;
  PayloadSigningPolicy policy_;
};

}  // namespace Client
}  // namespace Aws

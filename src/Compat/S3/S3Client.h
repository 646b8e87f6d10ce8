// The S3 client of the object stores: each operation runs asynchronously on
// the HTTP client (libcurl's multi interface, connections reused), signed
// with SigV4, and reports its outcome to a handler on the client's executor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Compat/Auth/AWSAuthV4Signer.h"
#include "Compat/Auth/AWSCredentials.h"
#include "Compat/Client/ClientConfiguration.h"
#include "Compat/S3/S3Model.h"

namespace Aws {
namespace S3 {

class S3Client;

enum class US_EAST_1_REGIONAL_ENDPOINT_OPTION { NOT_SET, LEGACY, REGIONAL };

using GetObjectResponseReceivedHandler =
    std::function<void(const S3Client*, const Model::GetObjectRequest&, Model::GetObjectOutcome,
                       const std::shared_ptr<const Client::AsyncCallerContext>&)>;
using PutObjectResponseReceivedHandler =
    std::function<void(const S3Client*, const Model::PutObjectRequest&, Model::PutObjectOutcome,
                       const std::shared_ptr<const Client::AsyncCallerContext>&)>;
using HeadObjectResponseReceivedHandler =
    std::function<void(const S3Client*, const Model::HeadObjectRequest&, Model::HeadObjectOutcome,
                       const std::shared_ptr<const Client::AsyncCallerContext>&)>;
using DeleteObjectResponseReceivedHandler =
    std::function<void(const S3Client*, const Model::DeleteObjectRequest&, Model::DeleteObjectOutcome,
                       const std::shared_ptr<const Client::AsyncCallerContext>&)>;
using ListObjectsResponseReceivedHandler =
    std::function<void(const S3Client*, const Model::ListObjectsRequest&, Model::ListObjectsOutcome,
                       const std::shared_ptr<const Client::AsyncCallerContext>&)>;
using CreateBucketResponseReceivedHandler =
    std::function<void(const S3Client*, const Model::CreateBucketRequest&, Model::CreateBucketOutcome,
                       const std::shared_ptr<const Client::AsyncCallerContext>&)>;
using DeleteBucketResponseReceivedHandler =
    std::function<void(const S3Client*, const Model::DeleteBucketRequest&, Model::DeleteBucketOutcome,
                       const std::shared_ptr<const Client::AsyncCallerContext>&)>;

/// Requests go to the configuration's endpointOverride (host[:port] or a
/// URL) or else to the S3 host of its region, path-style unless virtual
/// addressing is asked for. The client never repeats a request itself: each
/// failure reaches the handler (the configuration's retry strategy is
/// consulted and its answer taken as final). Each handler runs once, on the
/// configuration's executor (or the client's own small pool); the calls copy
/// their request, so the caller's may go at once, but bodies and the streams
/// the response factories make are the caller's memory and must stay valid
/// until the handler has run. Destroying the client ends requests in flight
/// with a network error. Safe to use from any thread. A key goes into the
/// path byte for byte ("x", "/x" and "//x" are three objects); an empty key
/// is refused at the call, with InvalidArgumentException, as is presigning
/// one: it would name the bucket.
///
/// Logged (log system, tag "S3Client"): method, bucket and key of failures
/// at Warn, of every request at Debug. Never a header, a query or a body.
class S3Client {
 public:
  S3Client(const Auth::AWSCredentials& credentials, const Client::ClientConfiguration& configuration,
           Client::AWSAuthV4Signer::PayloadSigningPolicy signPayloads, bool useVirtualAddressing,
           US_EAST_1_REGIONAL_ENDPOINT_OPTION option = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  /// Credentials from the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY
  /// and AWS_SESSION_TOKEN); without them requests go unsigned.
  S3Client(const Client::ClientConfiguration& configuration,
           Client::AWSAuthV4Signer::PayloadSigningPolicy signPayloads, bool useVirtualAddressing,
           US_EAST_1_REGIONAL_ENDPOINT_OPTION option = US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
  virtual ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  void GetObjectAsync(const Model::GetObjectRequest& request, const GetObjectResponseReceivedHandler& handler,
                      const std::shared_ptr<const Client::AsyncCallerContext>& context = nullptr) const;
  void PutObjectAsync(const Model::PutObjectRequest& request, const PutObjectResponseReceivedHandler& handler,
                      const std::shared_ptr<const Client::AsyncCallerContext>& context = nullptr) const;
  void HeadObjectAsync(const Model::HeadObjectRequest& request, const HeadObjectResponseReceivedHandler& handler,
                       const std::shared_ptr<const Client::AsyncCallerContext>& context = nullptr) const;
  void DeleteObjectAsync(const Model::DeleteObjectRequest& request,
                         const DeleteObjectResponseReceivedHandler& handler,
                         const std::shared_ptr<const Client::AsyncCallerContext>& context = nullptr) const;
  void ListObjectsAsync(const Model::ListObjectsRequest& request, const ListObjectsResponseReceivedHandler& handler,
                        const std::shared_ptr<const Client::AsyncCallerContext>& context = nullptr) const;
  void CreateBucketAsync(const Model::CreateBucketRequest& request,
                         const CreateBucketResponseReceivedHandler& handler,
                         const std::shared_ptr<const Client::AsyncCallerContext>& context = nullptr) const;
  void DeleteBucketAsync(const Model::DeleteBucketRequest& request,
                         const DeleteBucketResponseReceivedHandler& handler,
                         const std::shared_ptr<const Client::AsyncCallerContext>& context = nullptr) const;

  /// A URL of the object that carries its own signature, valid for
  /// `expirationInSeconds` (1 to 604800); "" without credentials or with an
  /// expiry outside that range. Signs locally; nothing is sent.
  std::string GeneratePresignedUrl(const std::string& bucket, const std::string& key, Http::HttpMethod method,
                                   long long expirationInSeconds = 3600) const;

  const Client::ClientConfiguration& GetConfiguration() const;

  class Impl;

 protected:
  /// Fills `httpRequest` (its URI and method already set) from `request`:
  /// the request's headers and body, its response stream factory and its
  /// continue handler. Runs before the request is signed, so whatever an
  /// override changes here is signed too.
  virtual void BuildHttpRequest(const AmazonWebServiceRequest& request,
                                const std::shared_ptr<Http::HttpRequest>& httpRequest) const;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The S3 host of a region: "s3.amazonaws.com" for us-east-1 (and an empty
/// region) unless the regional endpoint is asked for, "s3.<region>.amazonaws.com"
/// otherwise, with ".cn" after it for the China regions; "s3.dualstack..."
/// with dual stack.
class S3Endpoint {
 public:
  static std::string ForRegion(const std::string& regionName, bool useDualStack = false,
                               bool usEast1UseRegionalEndpoint = false);
};

}  // namespace S3
}  // namespace Aws

// The S3 operations the object stores use, as request, result and outcome
// records: only the fields those stores set or read.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Compat/Client/AWSError.h"
#include "Compat/Client/AmazonWebServiceRequest.h"
#include "Compat/Utils/DateTime.h"

namespace Aws {

/// The result of an operation that answers nothing but success.
class NoResult {};

namespace Utils {

/// A result or an error, never both.
template <typename R, typename E>
class Outcome {
 public:
  // Both constructors are implicit so that a function returning an Outcome can simply return a
  // result or an error. R and E must be different types, or the two overloads would clash.
  Outcome(R result) : result_(std::move(result)), success_(true) {}  // NOLINT(google-explicit-constructor)
  Outcome(E error) : error_(std::move(error)), success_(false) {}    // NOLINT(google-explicit-constructor)

  bool IsSuccess() const { return success_; }
  const R& GetResult() const { return result_; }
  // The mutable overload lets a caller move a large result, such as a listing, out of the outcome
  // instead of copying it.
  R& GetResult() { return result_; }
  const E& GetError() const { return error_; }

 private:
  // Both members exist whichever constructor ran, so R and E must be default-constructible. The
  // accessors do not check success_: after a failure GetResult gives a default-made R, and after a
  // success GetError gives a default-made E. Test IsSuccess first.
  R result_{};
  E error_{};
  bool success_;
};

}  // namespace Utils

namespace S3 {
namespace Model {

// NOT_SET makes PutObjectRequest leave out the storage class header. A new enumerator also needs a
// case in StorageClassName, or it would be sent with an empty value.
enum class StorageClass { NOT_SET, STANDARD, INTELLIGENT_TIERING };
/// "STANDARD", "INTELLIGENT_TIERING"; "" for NOT_SET.
const char* StorageClassName(StorageClass storageClass);

// The trailing underscore is needed because private is a C++ keyword; the header value sent for it
// is "private".
enum class BucketCannedACL { NOT_SET, private_ };

/// User metadata ("x-amz-meta-<name>" headers) by lower-case name.
using Metadata = std::map<std::string, std::string>;

// The range set here also matters once the answer arrives: the response code reads the "range"
// header back from the originating request and checks the answer against it. That check
// understands the closed form "bytes=a-b", so an open form such as "bytes=100-" would have its
// answer rejected.
class GetObjectRequest : public AmazonWebServiceRequest {
 public:
  void SetBucket(std::string bucket) { bucket_ = std::move(bucket); }
  const std::string& GetBucket() const { return bucket_; }
  void SetKey(std::string key) { key_ = std::move(key); }
  const std::string& GetKey() const { return key_; }
  /// An HTTP Range value ("bytes=0-99"); empty asks for the whole object.
  void SetRange(std::string range) { range_ = std::move(range); }
  const std::string& GetRange() const { return range_; }

  Http::HeaderValueCollection GetRequestSpecificHeaders() const override;

 private:
  std::string bucket_;
  std::string key_;
  std::string range_;
};

// The length and the body are set separately and nothing here compares them, so the caller must
// give a length that matches what the stream holds.
class PutObjectRequest : public AmazonWebServiceRequest {
 public:
  void SetBucket(std::string bucket) { bucket_ = std::move(bucket); }
  const std::string& GetBucket() const { return bucket_; }
  void SetKey(std::string key) { key_ = std::move(key); }
  const std::string& GetKey() const { return key_; }
  void SetBody(std::shared_ptr<std::iostream> body) { body_ = std::move(body); }
  void SetContentLength(int64_t length) { contentLength_ = length; }
  int64_t GetContentLength() const { return contentLength_; }
  void SetContentType(std::string type) { contentType_ = std::move(type); }
  const std::string& GetContentType() const { return contentType_; }
  void SetStorageClass(StorageClass storageClass) { storageClass_ = storageClass; }
  StorageClass GetStorageClass() const { return storageClass_; }

  Http::HeaderValueCollection GetRequestSpecificHeaders() const override;
  // Hands out shared ownership of the same stream, not a copy, so its read position is shared with
  // whoever set it. Null when no body was set.
  std::shared_ptr<std::iostream> GetBody() const override { return body_; }

 private:
  std::string bucket_;
  std::string key_;
  std::shared_ptr<std::iostream> body_;
  // -1 stands for "not given" and suppresses the content-length header; 0 cannot play that part
  // because an empty object has that length.
  int64_t contentLength_ = -1;
  std::string contentType_;
  StorageClass storageClass_ = StorageClass::NOT_SET;
};

// Names an object without a range, so the length in the answer describes the whole object rather
// than a part of it.
class HeadObjectRequest : public AmazonWebServiceRequest {
 public:
  void SetBucket(std::string bucket) { bucket_ = std::move(bucket); }
  const std::string& GetBucket() const { return bucket_; }
  void SetKey(std::string key) { key_ = std::move(key); }
  const std::string& GetKey() const { return key_; }

 private:
  std::string bucket_;
  std::string key_;
};

class DeleteObjectRequest : public AmazonWebServiceRequest {
 public:
  void SetBucket(std::string bucket) { bucket_ = std::move(bucket); }
  const std::string& GetBucket() const { return bucket_; }
  void SetKey(std::string key) { key_ = std::move(key); }
  const std::string& GetKey() const { return key_; }

 private:
  std::string bucket_;
  std::string key_;
};

// The optional fields keep "not set" apart from "set to an empty string or zero". Ask the matching
// HasBeenSet method before reading one of them, because the getters use value(), which throws
// std::bad_optional_access when the field is unset.
class ListObjectsRequest : public AmazonWebServiceRequest {
 public:
  void SetBucket(std::string bucket) { bucket_ = std::move(bucket); }
  const std::string& GetBucket() const { return bucket_; }
  void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  const std::string& GetPrefix() const { return prefix_.value(); }
  bool PrefixHasBeenSet() const { return prefix_.has_value(); }
  void SetMarker(std::string marker) { marker_ = std::move(marker); }
  // Typically unset for the first page; for a later page the marker is the last key already
  // received, and S3 lists the keys after it.
  bool MarkerHasBeenSet() const { return marker_.has_value(); }
  const std::string& GetMarker() const { return marker_.value(); }
  /// The page size; unset, the service's (1000 for S3).
  void SetMaxKeys(int maxKeys) { maxKeys_ = maxKeys; }
  bool MaxKeysHasBeenSet() const { return maxKeys_.has_value(); }
  int GetMaxKeys() const { return maxKeys_.value(); }

 private:
  std::string bucket_;
  std::optional<std::string> prefix_;
  std::optional<std::string> marker_;
  std::optional<int> maxKeys_;
};

// The text goes unescaped into the XML built by CreateBucketRequest::GetBody, so it must hold no
// markup characters such as '<' or '&'.
class CreateBucketConfiguration {
 public:
  /// The region text the bucket is to be created in.
  void SetLocationConstraint(std::string constraint) { locationConstraint_ = std::move(constraint); }
  const std::string& GetLocationConstraint() const { return locationConstraint_; }

 private:
  std::string locationConstraint_;
};

// Setting a configuration, even one with an empty location, switches on both the XML body and its
// content-type header; without one the request has neither. The ACL travels separately as a
// header.
class CreateBucketRequest : public AmazonWebServiceRequest {
 public:
  void SetBucket(std::string bucket) { bucket_ = std::move(bucket); }
  const std::string& GetBucket() const { return bucket_; }
  void SetACL(BucketCannedACL acl) { acl_ = acl; }
  BucketCannedACL GetACL() const { return acl_; }
  void SetCreateBucketConfiguration(CreateBucketConfiguration configuration) {
    configuration_ = std::move(configuration);
  }
  bool CreateBucketConfigurationHasBeenSet() const { return configuration_.has_value(); }
  // Throws std::bad_optional_access when no configuration was set, so check
  // CreateBucketConfigurationHasBeenSet first.
  const CreateBucketConfiguration& GetCreateBucketConfiguration() const { return configuration_.value(); }

  Http::HeaderValueCollection GetRequestSpecificHeaders() const override;
  /// The configuration's XML document, when one is set.
  std::shared_ptr<std::iostream> GetBody() const override;

 private:
  std::string bucket_;
  BucketCannedACL acl_ = BucketCannedACL::NOT_SET;
  std::optional<CreateBucketConfiguration> configuration_;
};

class DeleteBucketRequest : public AmazonWebServiceRequest {
 public:
  void SetBucket(std::string bucket) { bucket_ = std::move(bucket); }
  const std::string& GetBucket() const { return bucket_; }

 private:
  std::string bucket_;
};

// Holds what the response headers tell about the object; the bytes themselves stay in the
// response's body stream.
class GetObjectResult {
 public:
  int64_t GetContentLength() const { return contentLength_; }
  void SetContentLength(int64_t length) { contentLength_ = length; }
  const Metadata& GetMetadata() const { return metadata_; }
  void SetMetadata(Metadata metadata) { metadata_ = std::move(metadata); }
  const std::string& GetETag() const { return etag_; }
  void SetETag(std::string etag) { etag_ = std::move(etag); }

 private:
  // For a ranged request answered with 206 this is the length of the part, not of the object:
  // "bytes 100-149/500" goes with 50. It is also 0 when the header could not be parsed, so 0 alone
  // does not prove an empty object.
  int64_t contentLength_ = 0;
  Metadata metadata_;
  std::string etag_;
};

class PutObjectResult {
 public:
  const std::string& GetETag() const { return etag_; }
  void SetETag(std::string etag) { etag_ = std::move(etag); }

 private:
  // Kept exactly as the header gives it, including any surrounding quotes, so compare it with
  // values taken from the same kind of source.
  std::string etag_;
};

class HeadObjectResult {
 public:
  int64_t GetContentLength() const { return contentLength_; }
  void SetContentLength(int64_t length) { contentLength_ = length; }
  const Utils::DateTime& GetLastModified() const { return lastModified_; }
  void SetLastModified(Utils::DateTime time) { lastModified_ = time; }
  const Metadata& GetMetadata() const { return metadata_; }
  void SetMetadata(Metadata metadata) { metadata_ = std::move(metadata); }
  const std::string& GetETag() const { return etag_; }
  void SetETag(std::string etag) { etag_ = std::move(etag); }

 private:
  int64_t contentLength_ = 0;
  // A default-made time counts as valid and means the epoch, whereas a missing or unreadable
  // header stores an invalid one. Check WasParseSuccessful before using the milliseconds, which
  // are 0 in both cases.
  Utils::DateTime lastModified_;
  Metadata metadata_;
  std::string etag_;
};

// Carries no data, but being its own type it keeps the outcome of a deletion distinct from that of
// a bucket creation.
class DeleteObjectResult {};

class CreateBucketResult {};

/// One entry of a listing.
class Object {
 public:
  const std::string& GetKey() const { return key_; }
  void SetKey(std::string key) { key_ = std::move(key); }
  const Utils::DateTime& GetLastModified() const { return lastModified_; }
  void SetLastModified(Utils::DateTime time) { lastModified_ = time; }
  int64_t GetSize() const { return size_; }
  void SetSize(int64_t size) { size_ = size; }

 private:
  std::string key_;
  Utils::DateTime lastModified_;
  int64_t size_ = 0;
};

// One page of keys in the order they were added, which is document order when filled from a
// response. While GetIsTruncated is true, the next page is requested by passing a marker to
// ListObjectsRequest::SetMarker: if a page ends with key "b/7" and has no next marker, "b/7" is
// that marker.
class ListObjectsResult {
 public:
  const std::vector<Object>& GetContents() const { return contents_; }
  void AddContents(Object object) { contents_.push_back(std::move(object)); }
  bool GetIsTruncated() const { return isTruncated_; }
  void SetIsTruncated(bool truncated) { isTruncated_ = truncated; }
  /// Only when the request had a delimiter; the last key continues otherwise.
  const std::string& GetNextMarker() const { return nextMarker_; }
  void SetNextMarker(std::string marker) { nextMarker_ = std::move(marker); }

 private:
  std::vector<Object> contents_;
  // False by default, so a paging loop over a result that was never filled in ends at once.
  bool isTruncated_ = false;
  std::string nextMarker_;
};

using GetObjectOutcome = Utils::Outcome<GetObjectResult, S3Error>;
using PutObjectOutcome = Utils::Outcome<PutObjectResult, S3Error>;
using HeadObjectOutcome = Utils::Outcome<HeadObjectResult, S3Error>;
using DeleteObjectOutcome = Utils::Outcome<DeleteObjectResult, S3Error>;
using ListObjectsOutcome = Utils::Outcome<ListObjectsResult, S3Error>;
using CreateBucketOutcome = Utils::Outcome<CreateBucketResult, S3Error>;
using DeleteBucketOutcome = Utils::Outcome<NoResult, S3Error>;

}  // namespace Model
}  // namespace S3
}  // namespace Aws

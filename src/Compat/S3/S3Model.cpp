/*
 * Builds the HTTP headers and body that S3 requests contribute to a call. A field still at its
 * unset value adds no header, so a plain request yields an empty collection. For bucket creation,
 * the header and body methods test the same optional configuration and must keep agreeing.
 */
#include "Compat/S3/S3Model.h"

#include <sstream>

namespace Aws {
namespace S3 {
namespace Model {

const char* StorageClassName(StorageClass storageClass) {
  switch (storageClass) {
    case StorageClass::STANDARD:
      return "STANDARD";
    case StorageClass::INTELLIGENT_TIERING:
      return "INTELLIGENT_TIERING";
    case StorageClass::NOT_SET:
      break;
  }
  // Reached for NOT_SET and for a value outside the enumeration; PutObjectRequest tests for
  // NOT_SET first, so it sends no empty header value.
  return "";
}

Http::HeaderValueCollection GetObjectRequest::GetRequestSpecificHeaders() const {
  Http::HeaderValueCollection headers;
  if (!range_.empty()) {
    headers.emplace("range", range_);
  }
  return headers;
}

Http::HeaderValueCollection PutObjectRequest::GetRequestSpecificHeaders() const {
  Http::HeaderValueCollection headers;
  // Zero is a real length and is sent as "0" for an empty object; a negative value, such as the
  // default -1, means none was given.
  if (contentLength_ >= 0) {
    headers.emplace("content-length", std::to_string(contentLength_));
  }
  if (!contentType_.empty()) {
    headers.emplace("content-type", contentType_);
  }
  if (storageClass_ != StorageClass::NOT_SET) {
    headers.emplace("x-amz-storage-class", StorageClassName(storageClass_));
  }
  return headers;
}

Http::HeaderValueCollection CreateBucketRequest::GetRequestSpecificHeaders() const {
  Http::HeaderValueCollection headers;
  if (acl_ == BucketCannedACL::private_) {
    headers.emplace("x-amz-acl", "private");
  }
  // The content type describes the XML from GetBody, so it is sent under the same condition that
  // makes GetBody return a stream.
  if (configuration_.has_value()) {
    headers.emplace("content-type", "application/xml");
  }
  return headers;
}

std::shared_ptr<std::iostream> CreateBucketRequest::GetBody() const {
  if (!configuration_.has_value()) {
    return nullptr;
  }
  // Region names are letters, digits and '-': nothing to escape.
  return std::make_shared<std::stringstream>(
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
      configuration_->GetLocationConstraint() + "</LocationConstraint></CreateBucketConfiguration>");
}

}  // namespace Model
}  // namespace S3
}  // namespace Aws

// What an S3 answer says: the outcome of each operation from its HTTP
// response (status, headers, the body written into the response stream),
// and the error record of a failure. Answers are outside input: a broken or
// hostile document gives an error outcome, never more.
#pragma once

#include "Compat/S3/S3Model.h"

namespace Aws {
namespace Http {
class HttpResponse;
}

namespace S3 {

/// A client error is a NETWORK_CONNECTION error (retryable); a status with
/// an error document is typed by its code, one without by its status (404
/// RESOURCE_NOT_FOUND, 403 ACCESS_DENIED), unknown codes as UNKNOWN.
S3Error ErrorFromResponse(const Http::HttpResponse& response);

Model::GetObjectOutcome GetObjectOutcomeFromResponse(const Http::HttpResponse& response);
Model::PutObjectOutcome PutObjectOutcomeFromResponse(const Http::HttpResponse& response);
Model::HeadObjectOutcome HeadObjectOutcomeFromResponse(const Http::HttpResponse& response);
Model::DeleteObjectOutcome DeleteObjectOutcomeFromResponse(const Http::HttpResponse& response);
/// One page of a listing; a document that is not a listing is an error.
Model::ListObjectsOutcome ListObjectsOutcomeFromResponse(const Http::HttpResponse& response);
Model::CreateBucketOutcome CreateBucketOutcomeFromResponse(const Http::HttpResponse& response);
Model::DeleteBucketOutcome DeleteBucketOutcomeFromResponse(const Http::HttpResponse& response);

}  // namespace S3
}  // namespace Aws

/*
 * Turns an HTTP response into the typed outcome of the S3 operation that caused it. The outcome
 * functions at the end forward to helpers in the unnamed namespace, which test IsSuccess first and
 * send failures through ErrorOf. A success is then filled from headers or, for a listing, from the
 * XML body; a GET must also pass HoldsRequestedRange. No state is kept between calls, but ReadBody
 * clears the flags of the response's stream and moves its read position, and it relies on the
 * write position to know how much arrived.
 */
#include "Compat/S3/S3Responses.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>

#include "Compat/Http/HttpRequest.h"
#include "Compat/Http/HttpResponse.h"
#include "Compat/Utils/Xml/XmlSerializer.h"

namespace Aws {
namespace S3 {

namespace {

// Enough of an error document for its code and message; the rest is dropped.
constexpr std::streamoff kMaxErrorBody = 64 * 1024;

struct ErrorName {
  const char* name;
  S3Errors type;
};

// Error codes from the "Code" element and the types they map to. Several codes may share a type,
// as InternalFailure and InternalError do. TypeOfName compares exactly, including case, and takes
// the first match, so a repeated name further down would have no effect.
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
  // A code that is not in the table loses its type but not its text: ErrorOf still stores the name
  // and message in the error.
  return S3Errors::UNKNOWN;
}

int StatusOf(const Http::HttpResponse& response) { return static_cast<int>(response.GetResponseCode()); }

// The status alone is not enough, because the client can fail after the status line has arrived,
// for instance while the body is being stored. A 200 with a client error is therefore a failure.
bool IsSuccess(const Http::HttpResponse& response) {
  const int status = StatusOf(response);
  return !response.HasClientError() && status >= 200 && status < 300;
}

// What was written into the response body, read back from its start; the
// body stream may be the caller's memory, which the error document then
// occupies (the caller's buffer holds nothing useful after a failure anyway).
std::string ReadBody(const Http::HttpResponse& response, std::streamoff limit) {
  std::iostream& body = response.GetResponseBody();
  // tellp returns -1 while a failure flag is set, which would make a body that did arrive look
  // empty, so the flags are cleared first.
  body.clear();
  // The write position is the number of bytes received, provided that writing began at the start
  // of the stream. The stream's own end would not do, since a caller's fixed buffer can be larger
  // than the answer.
  const std::streamoff end = body.tellp();
  if (end <= 0) {
    return {};
  }
  body.seekg(0, std::ios_base::beg);
  std::string text(static_cast<size_t>(std::min(end, limit)), '\0');
  body.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the text to what was really read, so that a short read leaves no trailing NUL characters
  // for the XML parser.
  text.resize(static_cast<size_t>(body.gcount()));
  // A short read sets the end and failure flags; clearing them leaves the stream usable for its
  // owner.
  body.clear();
  return text;
}

// Gives 0 for an empty, malformed or overflowing value. The whole text must be a number: "12"
// gives 12, while "12x" gives 0 rather than 12.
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
    // The comparison is case-sensitive and relies on header names being in lower case.
    // "x-amz-meta-owner" is stored under "owner".
    if (name.starts_with(kPrefix)) {
      metadata.emplace(name.substr(kPrefix.size()), value);
    }
  }
  return metadata;
}

// The final true marks the error as retryable. It carries no response code or headers, as there
// may have been no usable answer.
S3Error NetworkError(const std::string& message) { return S3Error(S3Errors::NETWORK_CONNECTION, "", message, true); }

// Expects a response that has already failed. It first decides whether the server's status can be
// relied on, then takes the type from the error document's code, and falls back to the status when
// there is no code.
S3Error ErrorOf(const Http::HttpResponse& response) {
  const int status = StatusOf(response);
  // A status came back but the error document did not fit the response
  // stream (a small download buffer): the status still tells.
  const bool statusTells = status >= 300 && (!response.HasClientError() ||
                                             response.GetClientErrorType() == Http::ClientErrorType::BODY_TOO_LARGE);
  // Covers a client failure without a usable status, a body that broke off, and an unexpected
  // status below 300. A 200 with BODY_TOO_LARGE also ends here, because its status reports no
  // error to pass on.
  if (!statusTells) {
    return NetworkError(response.HasClientError() ? response.GetClientErrorMessage()
                                                  : "Unexpected HTTP status " + std::to_string(status));
  }
  const std::string payload = ReadBody(response, kMaxErrorBody);
  std::string name;
  std::string message;
  // The header has priority; the document's RequestId fills in when the header is empty.
  std::string requestId = response.GetHeader("x-amz-request-id");
  if (!payload.empty()) {
    const Utils::Xml::XmlDocument document = Utils::Xml::XmlDocument::CreateFromXmlString(payload);
    const Utils::Xml::XmlNode root = document.GetRootElement();
    // Another kind of document, such as an HTML page from a proxy, leaves the name empty, so the
    // error is then typed by its status.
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
    // Replaces any message read from a document that had no code, so a bare 404 reads "HTTP 404".
    message = "HTTP " + std::to_string(status);
  }
  // Server errors and 429 are retryable whatever the code says. The type adds cases that the
  // status would miss: a RequestTimeout sent with status 400 is retryable, while an AccessDenied
  // with 403 is not.
  const bool retryable = status >= 500 || status == 429 || type == S3Errors::THROTTLING ||
                         type == S3Errors::REQUEST_TIMEOUT || type == S3Errors::SLOW_DOWN;
  S3Error error(type, name, message, retryable);
  error.SetResponseCode(response.GetResponseCode());
  error.SetResponseHeaders(response.GetHeaders());
  error.SetRequestId(std::move(requestId));
  // At most the first 64 KiB of the body, as limited by ReadBody.
  error.SetPayload(payload);
  return error;
}

struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};

// The number at the start of `text`, which is then moved past it; none
// when it does not start with a digit.
std::optional<int64_t> TakeNumber(std::string_view& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading minus, so negative values are refused here. A number too large
  // for int64_t is refused as well, and `text` stays where it was in both cases.
  if (error != std::errc() || end == text.data() || value < 0) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// "<prefix>a-b" followed by `rest`; none for any other form.
std::optional<ByteRange> ParseRange(std::string_view text, std::string_view prefix, std::string_view* rest) {
  if (!text.starts_with(prefix)) {
    return std::nullopt;
  }
  text.remove_prefix(prefix.size());
  const std::optional<int64_t> first = TakeNumber(text);
  if (!first || !text.starts_with('-')) {
    return std::nullopt;
  }
  text.remove_prefix(1);
  const std::optional<int64_t> last = TakeNumber(text);
  // Both ends are inclusive, so equal ends are valid and mean one byte: "bytes=5-5". A reversed
  // range such as "9-5" is refused, which keeps last - first + 1 at 1 or more.
  if (!last || *last < *first) {
    return std::nullopt;
  }
  *rest = text;
  return ByteRange{*first, *last};
}

// Whether the body of a successful answer is what the request asked for. A
// server or a cache in front of one may ignore a Range and answer the whole
// object from its start: only a 206 whose Content-Range starts where the
// range does, ends within it and spans the body is the range, or a 200 to a
// range from 0 that holds the whole object.
bool HoldsRequestedRange(const Http::HttpResponse& response) {
  const Http::HttpRequest& request = response.GetOriginatingRequest();
  // Without a range the whole object was wanted, so a successful answer needs no further check.
  if (!request.HasHeader("range")) {
    return true;
  }
  std::string_view rest;
  const std::optional<ByteRange> asked = ParseRange(request.GetHeaderValue("range"), "bytes=", &rest);
  // A request that is not a single closed range cannot be checked and counts as not held. Leftover
  // text, as in "bytes=0-9,20-29", is refused too.
  if (!asked || !rest.empty()) {
    return false;
  }
  const int64_t length = ContentLength(response);
  if (response.GetResponseCode() == Http::HttpResponseCode::OK) {
    // For "bytes=0-99", a 200 with 40 bytes is the whole of a short object and passes; one with
    // 500 bytes holds more than was asked for and fails. A range starting above 0 cannot be met by
    // a 200, whose body starts at byte 0.
    return asked->first == 0 && length <= asked->last + 1;
  }
  if (response.GetResponseCode() != Http::HttpResponseCode::PARTIAL_CONTENT) {
    return false;
  }
  const std::optional<ByteRange> answered = ParseRange(response.GetHeader("content-range"), "bytes ", &rest);
  // For "bytes=100-199", "bytes 100-149/150" with length 50 passes: the object ends early and 149
  // - 100 + 1 is 50. The same header with length 40 fails. The total after the slash is not
  // examined, so "*" is accepted there as well.
  return answered && rest.starts_with('/') && answered->first == asked->first && answered->last <= asked->last &&
         answered->last - answered->first + 1 == length;
}

Model::GetObjectOutcome GetObjectOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  if (!HoldsRequestedRange(response)) {
    // Not retryable, and the body is left unread because it holds object data rather than an error
    // document. The response code stored below can be 200 or 206, so callers must go by the
    // outcome's IsSuccess and not by that code.
    S3Error error(S3Errors::UNKNOWN, "InvalidRangeAnswer",
                  "The answer does not hold the byte range asked for (HTTP " + std::to_string(StatusOf(response)) +
                      ", Content-Range \"" + response.GetHeader("content-range") + "\")",
                  false);
    error.SetResponseCode(response.GetResponseCode());
    error.SetResponseHeaders(response.GetHeaders());
    return error;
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
  // A HEAD answer has no body, so this header is where the object's size comes from.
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

// Treats a missing element like an empty one, so an absent field in a listing gets its fallback:
// false, an empty string, an invalid time or size 0.
std::string ChildText(const Utils::Xml::XmlNode& node, std::string_view name) {
  const Utils::Xml::XmlNode child = node.FirstChild(name);
  return child.IsNull() ? std::string() : child.GetText();
}

Model::ListObjectsOutcome ListObjectsOutcomeOf(const Http::HttpResponse& response) {
  if (!IsSuccess(response)) {
    return ErrorOf(response);
  }
  // The whole body is read, unlike an error document, because a cut-off listing would lose entries
  // or fail to parse.
  const std::string text = ReadBody(response, std::numeric_limits<std::streamoff>::max());
  const Utils::Xml::XmlDocument document = Utils::Xml::XmlDocument::CreateFromXmlString(text);
  const Utils::Xml::XmlNode root = document.GetRootElement();
  // A 200 can still carry an empty or broken document. Reporting that as an error keeps it from
  // looking like an empty bucket, and it is marked retryable because another attempt may arrive
  // intact.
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
    // The result is not checked: value stays 0 when the text is empty, does not start with a
    // number or overflows.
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

}  // namespace

// Meant for failed responses, since it does not test for success: a 200 without a client error
// would come back as a retryable network error saying "Unexpected HTTP status 200".
S3Error ErrorFromResponse(const Http::HttpResponse& response) { return ErrorOf(response); }

Model::GetObjectOutcome GetObjectOutcomeFromResponse(const Http::HttpResponse& response) {
  return GetObjectOutcomeOf(response);
}
Model::PutObjectOutcome PutObjectOutcomeFromResponse(const Http::HttpResponse& response) {
  return PutObjectOutcomeOf(response);
}
Model::HeadObjectOutcome HeadObjectOutcomeFromResponse(const Http::HttpResponse& response) {
  return HeadObjectOutcomeOf(response);
}
Model::DeleteObjectOutcome DeleteObjectOutcomeFromResponse(const Http::HttpResponse& response) {
  return DeleteObjectOutcomeOf(response);
}
Model::ListObjectsOutcome ListObjectsOutcomeFromResponse(const Http::HttpResponse& response) {
  return ListObjectsOutcomeOf(response);
}
Model::CreateBucketOutcome CreateBucketOutcomeFromResponse(const Http::HttpResponse& response) {
  return CreateBucketOutcomeOf(response);
}
Model::DeleteBucketOutcome DeleteBucketOutcomeFromResponse(const Http::HttpResponse& response) {
  return DeleteBucketOutcomeOf(response);
}

}  // namespace S3
}  // namespace Aws

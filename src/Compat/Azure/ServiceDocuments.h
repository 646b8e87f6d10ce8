// What the blob service answers besides block data: the error record of a
// failed request and the pages of a listing, read from the service's XML
// documents (outside input: anything may arrive).
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace azure {
namespace storage {

/// What a failed request's answer said.
struct request_result {
  /// 0 when no answer came (connection, time-out).
  int http_status_code = 0;
  bool is_response_available = false;
  /// The service's error code (x-ms-error-code or the error document's
  /// <Code>); empty when it sent none.
  std::string extended_error_code;
  /// The error document's <Message>; empty when there was none.
  std::string extended_error_message;
};

/// A request that failed: an error answer of the service, or no answer.
class storage_exception : public std::runtime_error {
 public:
  storage_exception(const std::string& message, request_result result, std::exception_ptr inner = nullptr)
      : std::runtime_error(message), result_(std::move(result)), inner_(std::move(inner)) {}
  const request_result& result() const { return result_; }
  /// The HTTP layer's own error (a web::http::http_exception) when the
  /// request got no answer; null otherwise.
  const std::exception_ptr& inner_exception() const { return inner_; }

 private:
  request_result result_;
  std::exception_ptr inner_;
};

/// The request_result of an error answer: status, the x-ms-error-code
/// header's value and the error document (which may be empty, or anything:
/// it is outside input).
request_result ParseErrorResponse(int status, const std::string& errorCodeHeader, const std::string& body);

struct blob_properties {
  uint64_t size = 0;
  /// Seconds since the epoch.
  std::time_t last_modified = 0;
  std::string etag;
};

struct list_blob_item {
  std::string name;
  blob_properties properties;
};

/// Where a listing goes on; an empty marker starts at the beginning.
struct continuation_token {
  std::string next_marker;
  bool empty() const { return next_marker.empty(); }
};

struct list_blob_result_segment {
  std::vector<list_blob_item> results;
  continuation_token next;
};

/// One page of a listing from the service's document; storage_exception
/// (status 200) when it is not one.
list_blob_result_segment ParseBlobListing(const std::string& body);

}  // namespace storage
}  // namespace azure

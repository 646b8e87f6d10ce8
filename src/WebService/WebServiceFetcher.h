// The actor through which the client talks to the web service: it knows the
// service's base address and turns HTTP answers into the project's
// exceptions, so callers deal in paths and exceptions only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Actors/CallableActor.h"

/// One web-service request.
struct FetchParams {
  std::string method;                      ///< "GET", "POST", ...
  std::string path;                        ///< relative to the base address
  std::optional<std::string> token;        ///< sent as "Authorization: Bearer <token>"
  std::optional<std::string> body;         ///< sent as it is, "application/json"
  std::optional<std::string> certificate;  ///< sent as "X-Certificate"
};

/// Actor interface of the fetcher.
class WebServiceFetcherBase {
 public:
  virtual ~WebServiceFetcherBase() = default;
  /// "http://host:port[/base/path]"; an empty text forgets the address.
  virtual void SetBaseAddress(const std::string& address) = 0;
  virtual std::string GetBaseAddress() = 0;
  /// Sends the request and reads no answer body. Throws
  /// WebServiceNotAvailableException "Unable to fetch from web service as uri
  /// is unavailable" without a base address, UnauthorizedException for 401,
  /// ResourceNotFoundException for 404, HttpErrorException (with the status)
  /// for any other status outside 2xx, IoException when the connection fails
  /// or the answer does not come within the time-out.
  virtual void FetchNoContent(const FetchParams& params) = 0;
};

/// Plain callable actor: each request blocks the actor's worker until the
/// answer or the time-out, one request at a time; a new connection per
/// request. All members are touched on the actor's own host only.
class WebServiceFetcher : public CallableActor<WebServiceFetcherBase> {
 public:
  /// `timeoutMs` bounds connecting, sending and each read of the answer.
  explicit WebServiceFetcher(std::string baseAddress, int64_t timeoutMs = 30000);
  ~WebServiceFetcher() override;

  void SetBaseAddress(const std::string& address) override;
  std::string GetBaseAddress() override;
  void FetchNoContent(const FetchParams& params) override;

 private:
  std::string baseAddress_;
  int64_t timeoutMs_;
};

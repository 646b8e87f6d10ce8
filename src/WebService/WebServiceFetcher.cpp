#include "WebService/WebServiceFetcher.h"

#include <istream>
#include <ostream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

WebServiceFetcher::WebServiceFetcher(std::string baseAddress, int64_t timeoutMs)
    : baseAddress_(std::move(baseAddress)), timeoutMs_(timeoutMs) {}

WebServiceFetcher::~WebServiceFetcher() = default;

void WebServiceFetcher::SetBaseAddress(const std::string& address) { baseAddress_ = address; }

std::string WebServiceFetcher::GetBaseAddress() { return baseAddress_; }

void WebServiceFetcher::FetchNoContent(const FetchParams& params) {
  if (baseAddress_.empty()) {
    ORVIK_THROW(WebServiceNotAvailableException("Unable to fetch from web service as uri is unavailable"));
  }
  int status = 0;
  std::string reason;
  try {
    const Poco::URI base(baseAddress_);
    std::string target = base.getPathEtc();
    if (target.empty() || target.back() != '/') {
      target += '/';
    }
    target += params.path;

    Poco::Net::HTTPClientSession session(base.getHost(), base.getPort());
    session.setTimeout(Poco::Timespan(timeoutMs_ * 1000));
    Poco::Net::HTTPRequest request(params.method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/json");
    if (params.token) {
      request.set("Authorization", "Bearer " + *params.token);
    }
    if (params.certificate) {
      request.set("X-Certificate", *params.certificate);
    }
    const std::string body = params.body.value_or(std::string());
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = session.sendRequest(request);
    out << body;
    out.flush();

    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    // The answer is read to its end so that a slow or cut body counts as a
    // failed request rather than a success.
    Poco::StreamCopier::copyToString(in, reason);
    status = response.getStatus();
    if (reason.empty()) {
      reason = response.getReason();
    }
  } catch (const Poco::Exception& error) {
    ORVIK_THROW(
        IoException("Web service request " + params.method + " " + params.path + " failed: " + error.displayText()));
  }
  if (status >= 200 && status < 300) {
    return;
  }
  const std::string text = params.method + " " + params.path + " answered " + std::to_string(status) + ": " + reason;
  if (status == 401) {
    ORVIK_THROW(UnauthorizedException(text));
  }
  if (status == 404) {
    ORVIK_THROW(ResourceNotFoundException(text));
  }
  ORVIK_THROW(HttpErrorException(text, status));
}

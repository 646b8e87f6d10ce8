#include "ObjectStore/HttpStore/S3HttpErrorHandler.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Compat/Utils/Xml/XmlSerializer.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "ObjectStore/HttpStore/HttpObjectAccessor.h"

S3ErrorInfo S3ErrorInfo::Parse(std::string_view body) {
  S3ErrorInfo info;
  const auto document = Aws::Utils::Xml::XmlDocument::CreateFromXmlString(body);
  if (!document.WasParseSuccessful()) {
    return info;
  }
  const Aws::Utils::Xml::XmlNode root = document.GetRootElement();
  if (root.IsNull() || root.GetName() != "Error") {
    return info;
  }
  if (const auto code = root.FirstChild("Code"); !code.IsNull()) {
    info.code = code.GetText();
  }
  if (const auto message = root.FirstChild("Message"); !message.IsNull()) {
    info.message = message.GetText();
  }
  return info;
}

std::string DescribeHttpStatus(const HttpResult& result) {
  if (result.IsSuccess()) {
    return {};
  }
  switch (result.GetRawStatusCode()) {
    case -1:
      return "Request not made";
    case 401:
    case 403:
      return "Access denied";
    case 404:
      return "Network resource not found";
    case 408:
    case 419:
    case 440:
    case 504:
    case 598:
    case 599:
      return "Network timeout";
    case 429:
      return "Too many network requests";
    case 500:
      return "Internal server error";
    case 503:
      return "Service unavailable";
    case 509:
      return "Bandwidth limit exceeded";
    default:
      return "Network error";
  }
}

std::string DescribeClientError(const HttpResult& result) {
  if (result.IsSuccess()) {
    return {};
  }
  switch (result.GetClientErrorType()) {
    case Aws::Http::ClientErrorType::REQUEST_TIMEOUT:
      return "Request timeout";
    case Aws::Http::ClientErrorType::REQUEST_CANCELLED:
      return "User cancelled";
    case Aws::Http::ClientErrorType::REDIRECT_REFUSED:
      return result.GetClientErrorMessage();
    default:
      return "Network error";
  }
}

void S3HttpErrorHandler::operator()(const HttpResult& result) const {
  S3ErrorInfo info = S3ErrorInfo::Parse(result.GetBodyText());
  if (info.message == "Request has expired") {
    ORVIK_THROW(ExpiredPresignedUrlException("Access Denied - Request has expired", 0));
  }
  if (result.HasClientError()) {
    info.message = DescribeClientError(result);
  }
  if (info.message.empty()) {
    info.message = DescribeHttpStatus(result);
  }
  std::string text;
  if (!info.code.empty() && !info.message.empty()) {
    text = info.code + " - " + info.message;
  } else {
    text = info.code.empty() ? info.message : info.code;
  }
  // A connection cut or stalled after the status line leaves that status
  // (a 206 of a cut body) with an answer that never came whole: the network
  // failure it is, as when no answer came at all. An answer larger than the
  // caller's buffer is whole, and would be as large again.
  // A redirect not followed is met again however often it is asked.
  const bool brokenOff = result.HasClientError() &&
                         result.GetClientErrorType() != Aws::Http::ClientErrorType::BODY_TOO_LARGE &&
                         result.GetClientErrorType() != Aws::Http::ClientErrorType::REDIRECT_REFUSED;
  ORVIK_THROW(HttpStoreClientException(result.GetUrl(), result.GetMethodName(), result.GetStatusCode(),
                                       ToHeaderList(result.GetHeaders()), std::move(text), std::move(info.code),
                                       brokenOff));
}

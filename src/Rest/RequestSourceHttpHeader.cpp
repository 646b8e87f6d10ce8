/*
 * Tells which kind of tool sent a request: the first matching header decides, and an unknown value
 * there throws instead of falling back to the default for a missing header.
 */
#include "Rest/RequestSourceHttpHeader.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

void RequestSourceHttpHeader::ValidateValue(const std::string& value) {
  if (value == kCli || value == kDesktopClient) {
    return;
  }
  ORVIK_THROW(InternalErrorException("Unknown http request source: " + value));
}

std::string RequestSourceHttpHeader::GetValue(const HttpHandlerBase::HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name == kHeaderName) {
      ValidateValue(value);
      return value;
    }
  }
  return std::string(kDirectRest);
}

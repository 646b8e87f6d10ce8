// The header by which a local tool says what kind of tool sent a request.
#pragma once

#include <string>
#include <string_view>

#include "Rest/HttpHandlerBase.h"

class RequestSourceHttpHeader {
 public:
  static constexpr std::string_view kHeaderName = "Orvik-Request-Source";
  static constexpr std::string_view kCli = "Cli";
  static constexpr std::string_view kDesktopClient = "DesktopClient";
  /// Stands for a request that carries no such header.
  static constexpr std::string_view kDirectRest = "DirectRest";

  RequestSourceHttpHeader() = delete;

  /// Returns when `value` is exactly "Cli" or "DesktopClient"; otherwise
  /// throws InternalErrorException "Unknown http request source: <value>".
  static void ValidateValue(const std::string& value);

  /// The validated value of the first header named exactly (letter case
  /// included) "Orvik-Request-Source"; "DirectRest" when there is none.
  static std::string GetValue(const HttpHandlerBase::HttpHeaders& headers);
};

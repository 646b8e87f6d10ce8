#include "Compat/Http/URI.h"

#include <cctype>
#include <charconv>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/HexDigits.h"

namespace Aws {
namespace Utils {
namespace StringUtils {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string URLEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace StringUtils
}  // namespace Utils

namespace Http {

namespace {

uint16_t DefaultPort(Scheme scheme) { return scheme == Scheme::HTTPS ? 443 : 80; }

[[noreturn]] void Invalid(const std::string& what, std::string_view text) {
  ORVIK_THROW(InvalidArgumentException(what + ": " + std::string(text)));
}

}  // namespace

URI::URI(std::string_view text) {
  std::string_view rest = text;
  const size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    std::string scheme(rest.substr(0, schemeEnd));
    for (char& c : scheme) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme == "https") {
      scheme_ = Scheme::HTTPS;
    } else if (scheme != "http") {
      Invalid("Unsupported URI scheme", text);
    }
    rest.remove_prefix(schemeEnd + 3);
  }
  port_ = DefaultPort(scheme_);

  const size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) {
    rest = rest.substr(0, fragment);
  }
  const size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authorityEnd == std::string_view::npos ? rest.size() : authorityEnd);
  if (authority.find('@') != std::string_view::npos) {
    Invalid("User information in URI", text);
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      Invalid("Unterminated IPv6 address in URI", text);
    }
    authority_ = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        Invalid("Invalid URI authority", text);
      }
      portText = after.substr(1);
      if (portText.empty()) {
        Invalid("Invalid port in URI", text);
      }
    }
  } else {
    const size_t colon = authority.find(':');
    authority_ = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) {
        Invalid("Invalid port in URI", text);
      }
    }
  }
  if (authority_.empty()) {
    Invalid("Empty host in URI", text);
  }
  for (const char ch : authority_) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '[' || c == ']' || c == '%') {
      Invalid("Invalid character in URI host", text);
    }
  }
  if (!portText.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      Invalid("Invalid port in URI", text);
    }
    port_ = static_cast<uint16_t>(value);
  }

  const size_t queryStart = rest.find('?');
  if (queryStart != std::string_view::npos) {
    SetQueryString(rest.substr(queryStart));
    rest = rest.substr(0, queryStart);
  }
  // Split where the text has a '/', then decoded: an encoded one ("%2F")
  // is data of its segment, and goes out encoded again.
  SetPath(rest);
  for (std::string& segment : segments_) {
    segment = Utils::StringUtils::URLDecode(segment);
  }
}

void URI::SetScheme(Scheme scheme) {
  if (port_ == DefaultPort(scheme_)) {
    port_ = DefaultPort(scheme);
  }
  scheme_ = scheme;
}

std::string URI::GetPath() const {
  std::string path;
  for (const std::string& segment : segments_) {
    path += '/';
    path += segment;
  }
  if (trailingSlash_) {
    path += '/';
  }
  return path;
}

std::string URI::GetURLEncodedPath() const {
  std::string path;
  for (const std::string& segment : segments_) {
    path += '/';
    path += Utils::StringUtils::URLEncode(segment);
  }
  if (trailingSlash_) {
    path += '/';
  }
  return path;
}

void URI::SetPath(std::string_view path) {
  segments_.clear();
  trailingSlash_ = false;
  if (path.empty()) {
    return;
  }
  // The path's own first '/' only separates it from the authority.
  if (path.front() == '/') {
    path.remove_prefix(1);
    if (path.empty()) {
      trailingSlash_ = true;
      return;
    }
  }
  AddPathSegments(path);
}

void URI::AddPathSegment(std::string_view segment) {
  segments_.emplace_back(segment);
  trailingSlash_ = false;
}

void URI::AddPathSegments(std::string_view path) {
  if (path.empty()) {
    return;
  }
  // Every '/' separates two segments, so a leading one or "//" names an
  // empty segment: object keys "x", "/x" and "//x" are three paths.
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments_.emplace_back(path.substr(start));
      trailingSlash_ = false;
      return;
    }
    segments_.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
    if (start == path.size()) {
      trailingSlash_ = true;
      return;
    }
  }
}

void URI::SetQueryString(std::string_view query) {
  if (!query.empty() && query.front() == '?') {
    query.remove_prefix(1);
  }
  query_ = query.empty() ? std::string() : "?" + std::string(query);
}

void URI::AddQueryStringParameter(std::string_view key, std::string_view value) {
  query_ += query_.empty() ? "?" : "&";
  query_ += Utils::StringUtils::URLEncode(key);
  query_ += '=';
  query_ += Utils::StringUtils::URLEncode(value);
}

QueryStringParameterCollection URI::GetQueryStringParameters() const {
  QueryStringParameterCollection parameters;
  if (query_.size() <= 1) {
    return parameters;
  }
  std::string_view rest = std::string_view(query_).substr(1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    if (pair.empty()) {
      continue;
    }
    const size_t equals = pair.find('=');
    parameters.emplace(
        Utils::StringUtils::URLDecode(pair.substr(0, equals)),
        equals == std::string_view::npos ? std::string() : Utils::StringUtils::URLDecode(pair.substr(equals + 1)));
  }
  return parameters;
}

std::string URI::GetURIString(bool includeQuery) const {
  std::string text = SchemeName(scheme_);
  text += "://";
  if (authority_.find(':') != std::string::npos) {
    text += '[' + authority_ + ']';
  } else {
    text += authority_;
  }
  if (port_ != DefaultPort(scheme_)) {
    text += ':' + std::to_string(port_);
  }
  text += GetURLEncodedPath();
  if (includeQuery) {
    text += query_;
  }
  return text;
}

}  // namespace Http
}  // namespace Aws

#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"

#include <charconv>
#include <cstdint>
#include <locale>
#include <regex>
#include <string_view>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace {

const std::string kHttp = "http";
const std::string kHttps = "https";
const std::string kSchemeSeparator = "://";

constexpr size_t kMaxHostNameLength = 253;
constexpr uint64_t kMaxPort = 65535;

// Labels of 1 to 63 letters, digits and inner hyphens, joined by dots.
const std::regex kHostPattern(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$)",
                              std::regex::ECMAScript);
// A name made only of three or more numeric labels is a mistyped IPv4
// address (a valid one is parsed as an address, never as a name). Matching
// digit runs anywhere in the name would refuse real names such as
// node1.2.3.example.com, so the runs must be whole labels and the whole name.
const std::regex kNumericNamePattern(R"(^[0-9]+(\.[0-9]+){2,}$)", std::regex::ECMAScript);

bool IsAcceptableHostName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxHostNameLength && std::regex_match(name, kHostPattern) &&
         !std::regex_match(name, kNumericNamePattern);
}

bool IsAcceptablePort(std::string_view port) {
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number, 10);
  return !port.empty() && error == std::errc() && end == port.data() + port.size() && number >= 1 &&
         number <= kMaxPort;
}

Config::SettingDefinitionList BuildRemoteCacheSettings() {
  const uint8_t origins = Config::SettingDefinition::kLocal | Config::SettingDefinition::kGlobal;
  return {Config::SettingDefinition(
      Config::kRemoteCacheGroup, Config::kRemoteCacheLocation, TupleElement(std::string()),
      Config::SettingDefinition::Effect::Immediate, Config::SettingDefinition::Edit::Yes, 0,
      Config::SettingDefinition::Encryption::Client, origins, "Location of the Trevane proxy.",
      "IP or hostname (and optionally port).", &ValidateRemoteCacheLocation,
      [](const std::string& text, const std::string& /*context*/) { return NormalizeRemoteCacheLocation(text); },
      {})};
}

}  // namespace

namespace Config {

const SettingDefinitionList& GetRemoteCacheSettings() {
  static const SettingDefinitionList settings = BuildRemoteCacheSettings();
  return settings;
}

}  // namespace Config

std::string NormalizeRemoteCacheLocation(const std::string& text) {
  const std::locale locale;
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(text[begin], locale)) {
    ++begin;
  }
  while (end > begin && std::isspace(text[end - 1], locale)) {
    --end;
  }
  std::string normalized = text.substr(begin, end - begin);
  for (char& c : normalized) {
    c = std::tolower(c, locale);
  }
  return normalized;
}

bool ValidateRemoteCacheLocation(const TupleElement& element) {
  if (element.GetType() != TupleElementType::String) {
    return false;
  }
  std::string text = NormalizeRemoteCacheLocation(element.TextAsString());
  if (text.empty()) {
    return true;
  }
  if (text.find(kSchemeSeparator) == std::string::npos) {
    text = kHttp + kSchemeSeparator + text;
  }
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return false;
  }
  const boost::urls::url_view& uri = *parsed;
  if (uri.scheme() != kHttp && uri.scheme() != kHttps) {
    return false;
  }
  if (uri.host().empty()) {
    return false;
  }
  std::string_view path = uri.encoded_path();
  if (uri.host_type() == boost::urls::host_type::ipv4 && !path.empty() && path.front() != '/') {
    // The URL library takes a name that begins with a dotted quad, such as
    // 4.3.2.1.in-addr.arpa, for the address followed by a path; the
    // authority ends only at "/", so the rest belongs to the name (and to
    // its port).
    const size_t slash = path.find('/');
    const std::string_view rest = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    const size_t colon = rest.find(':');
    const std::string name = std::string(uri.host()) + std::string(rest.substr(0, colon));
    if (!IsAcceptableHostName(name) ||
        (colon != std::string_view::npos && !IsAcceptablePort(rest.substr(colon + 1)))) {
      return false;
    }
  } else {
    if (uri.host_type() == boost::urls::host_type::name && !IsAcceptableHostName(uri.host_name())) {
      return false;
    }
    if (uri.has_port() && !IsAcceptablePort(uri.port())) {
      return false;
    }
  }
  return path.empty() && !uri.has_userinfo() && !uri.has_query() && !uri.has_fragment();
}

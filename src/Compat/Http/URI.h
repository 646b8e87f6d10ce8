// Uniform resource identifiers as the object stores build and sign them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Compat/Http/HttpTypes.h"

namespace Aws {
namespace Utils {
namespace StringUtils {

/// Percent-encodes every byte except the unreserved characters of RFC 3986
/// (letters, digits, '-', '.', '_', '~'), with upper-case hex digits, as
/// SigV4 requires of query keys and values. A space becomes "%20", never '+'.
std::string URLEncode(std::string_view text);
/// Decodes "%XX" sequences; a '%' not followed by two hex digits is kept as
/// it is. '+' stays '+' (object keys may hold it).
std::string URLDecode(std::string_view text);

}  // namespace StringUtils
}  // namespace Utils

namespace Http {

/// The query parameters of a URI in decoded form, in order of their names.
using QueryStringParameterCollection = std::multimap<std::string, std::string>;

/// scheme://host[:port]/path?query. The path is kept decoded, as segments
/// (object keys go in raw and are encoded on the way out, once); the query is
/// kept in its encoded form, as sent. Ports equal to the scheme's default are
/// left out of the text form. A value type used by one thread at a time.
class URI {
 public:
  URI() = default;
  /// Parses an absolute URL or "host[:port][/path][?query]" (the scheme then
  /// is http). Throws InvalidArgumentException on an unknown scheme, an empty
  /// host, user information or a port that is not a number from 1 to 65535.
  explicit URI(std::string_view text);
  explicit URI(const char* text) : URI(std::string_view(text)) {}
  explicit URI(const std::string& text) : URI(std::string_view(text)) {}

  Scheme GetScheme() const { return scheme_; }
  /// Also resets the port to the scheme's default when it had the other
  /// scheme's default.
  void SetScheme(Scheme scheme);
  /// The host without the brackets of an IPv6 address.
  const std::string& GetAuthority() const { return authority_; }
  void SetAuthority(std::string authority) { authority_ = std::move(authority); }
  uint16_t GetPort() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }

  /// The decoded path, "/" joined segments with a leading '/' ("" when none).
  std::string GetPath() const;
  /// The path with each segment percent-encoded per RFC 3986, '/' kept.
  std::string GetURLEncodedPath() const;
  /// Replaces the path by the decoded `path`: its first '/' is the
  /// separator from the authority, the rest is split as AddPathSegments does.
  void SetPath(std::string_view path);
  /// Appends one raw segment (a '/' inside it is encoded).
  void AddPathSegment(std::string_view segment);
  /// Appends the raw segments of `path` split at '/', every byte kept: a
  /// leading '/' names an empty first segment (an object key "/x" is not
  /// "x"), and a trailing '/' is kept. "" appends nothing.
  void AddPathSegments(std::string_view path);
  const std::vector<std::string>& GetPathSegments() const { return segments_; }

  /// "?k=v&..." in encoded form, "" without a query.
  const std::string& GetQueryString() const { return query_; }
  /// Takes an encoded query, with or without its leading '?'.
  void SetQueryString(std::string_view query);
  /// Appends key=value, both encoded with URLEncode.
  void AddQueryStringParameter(std::string_view key, std::string_view value);
  /// The decoded parameters; a key without '=' has the empty value.
  QueryStringParameterCollection GetQueryStringParameters() const;

  /// The text form; `includeQuery` false leaves the query out (for logs and
  /// error texts: a presigned URL carries its signature in the query).
  std::string GetURIString(bool includeQuery = true) const;

  bool operator==(const URI& other) const = default;

 private:
  Scheme scheme_ = Scheme::HTTP;
  std::string authority_;
  uint16_t port_ = 80;
  std::vector<std::string> segments_;
  bool trailingSlash_ = false;
  std::string query_;
};

}  // namespace Http
}  // namespace Aws

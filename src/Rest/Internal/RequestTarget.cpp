/*
 * Splits a request target at its first "?", decodes the path, then cuts the query into pairs and
 * decodes each piece, zeroing the raw piece afterwards. The result still holds the raw query and
 * the decoded values, so the caller must call Wipe when done; if decoding the query fails, the
 * parser wipes them itself before rethrowing.
 */
#include "Rest/Internal/RequestTarget.h"

#include <Poco/URI.h>

#include <algorithm>

#include "Platform/PlatformBase.h"

namespace RestInternal {
namespace {

void WipeString(std::string& text) noexcept { PlatformBase::WipeMemory(text.data(), text.size()); }

// Decodes into a buffer reserved up front, so no partly decoded copy of a
// secret is left behind in a freed reallocation.
std::string DecodeQueryPiece(std::string& raw) {
  // Blanks replace "+" before percent-decoding, so an escaped plus survives: "a+b%2Bc" becomes "a
  // b%2Bc" and then "a b+c".
  std::replace(raw.begin(), raw.end(), '+', ' ');
  std::string decoded;
  decoded.reserve(raw.size());
  try {
    Poco::URI::decode(raw, decoded);
  } catch (...) {
    WipeString(raw);
    WipeString(decoded);
    throw;
  }
  WipeString(raw);
  return decoded;
}

}  // namespace

void RequestTarget::Wipe() noexcept {
  for (auto& parameter : parameters) {
    WipeString(parameter.second);
  }
  WipeString(rawQuery);
}

RequestTarget ParseRequestTarget(const std::string& target) {
  RequestTarget result;
  const auto queryStart = target.find('?');
  Poco::URI::decode(target.substr(0, queryStart), result.path);
  if (queryStart == std::string::npos) {
    return result;
  }
  result.rawQuery = target.substr(queryStart + 1);
  try {
    const std::string& query = result.rawQuery;
    // Sized once, so growing never leaves copies of short values behind.
    result.parameters.reserve(std::count(query.begin(), query.end(), '&') + 1);
    std::size_t pos = 0;
    while (pos < query.size()) {
      std::size_t end = query.find('&', pos);
      if (end == std::string::npos) {
        end = query.size();
      }
      // This search can run past the current pair, hence the test against end. In "a&b=1" the
      // first pair ends at 1 but "=" is found at 3, so "a" gets an empty value.
      const std::size_t equals = query.find('=', pos);
      std::string rawName;
      std::string rawValue;
      if (equals != std::string::npos && equals < end) {
        rawName = query.substr(pos, equals - pos);
        rawValue = query.substr(equals + 1, end - equals - 1);
      } else {
        rawName = query.substr(pos, end - pos);
      }
      std::string name = DecodeQueryPiece(rawName);
      std::string value = DecodeQueryPiece(rawValue);
      result.parameters.emplace_back(std::move(name), std::move(value));
      // A trailing "&" adds no pair, while "a&&b" yields a middle one with empty name and value.
      pos = end + 1;
    }
  } catch (...) {
    result.Wipe();
    throw;
  }
  return result;
}

}  // namespace RestInternal

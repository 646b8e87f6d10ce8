// The request target of the local REST service taken apart: the path the
// routes are matched against and the query parameters handlers see.
#pragma once

#include <string>

#include "Rest/HttpParameters.h"

namespace RestInternal {

struct RequestTarget {
  std::string path;           // percent-decoded, as sent (leading "/" kept)
  std::string rawQuery;       // the text after the first "?", undecoded
  HttpParameters parameters;  // decoded, in order of appearance

  /// Overwrites every parameter value and the raw query with zero bytes,
  /// keeping their lengths: query values may carry secrets.
  void Wipe() noexcept;
};

/// Splits `target` at its first "?"; the query splits at "&" into
/// name=value pairs ("+" read as a blank, names and values percent-decoded,
/// a pair without "=" has an empty value). A malformed percent escape throws
/// the HTTP library's syntax error.
RequestTarget ParseRequestTarget(const std::string& target);

}  // namespace RestInternal

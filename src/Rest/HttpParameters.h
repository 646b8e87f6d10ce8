// Query parameters of a local REST request and the lookups every handler
// shares.
#pragma once

#include <string>
#include <utility>
#include <vector>

/// The decoded query parameters of a request as (name, value) pairs, in the
/// order they appear in the query; a name may occur more than once.
using HttpParameters = std::vector<std::pair<std::string, std::string>>;

/// Returns the first pair whose name equals `name` without regard to letter
/// case (ASCII upper-casing in the process's global locale), or
/// `parameters.end()` when there is none.
HttpParameters::const_iterator FindQueryParameter(const HttpParameters& parameters, const std::string& name);

/// The value of the parameter FindQueryParameter finds, or "" when absent.
/// When `required` is set, an absent or empty value throws
/// InvalidArgumentException "Empty required parameter '<name>' is not allowed!".
std::string GetParameterValue(const HttpParameters& parameters, const std::string& name, bool required);

/// The value of the parameter when present and not empty, else
/// `defaultValue`.
std::string GetParameterValueOrDefault(const HttpParameters& parameters, const std::string& name,
                                       std::string defaultValue);

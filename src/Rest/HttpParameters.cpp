#include "Rest/HttpParameters.h"

#include <locale>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

HttpParameters::const_iterator FindQueryParameter(const HttpParameters& parameters, const std::string& name) {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  auto equalNoCase = [&ctype](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ctype.toupper(a[i]) != ctype.toupper(b[i])) {
        return false;
      }
    }
    return true;
  };
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    if (equalNoCase(it->first, name)) {
      return it;
    }
  }
  return parameters.end();
}

std::string GetParameterValue(const HttpParameters& parameters, const std::string& name, bool required) {
  std::string value;
  auto it = FindQueryParameter(parameters, name);
  if (it != parameters.end()) {
    value = it->second;
  }
  if (required && value.empty()) {
    ORVIK_THROW(InvalidArgumentException("Empty required parameter '" + name + "' is not allowed!"));
  }
  return value;
}

std::string GetParameterValueOrDefault(const HttpParameters& parameters, const std::string& name,
                                       std::string defaultValue) {
  auto it = FindQueryParameter(parameters, name);
  if (it != parameters.end() && !it->second.empty()) {
    return it->second;
  }
  return defaultValue;
}

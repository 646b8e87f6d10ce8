// The parameters of a kelsum's initialisation as a fuzz input spells them:
// one "name=value" a line, split at the first "="; a line without one is
// passed over and a later line of the same name wins.
#pragma once

#include <cstddef>
#include <string>

#include "KelsumInit/FileSystemInitInfo.h"

inline FileSystemInitParams ParseInitParamLines(const std::string& text) {
  FileSystemInitParams params;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      params[line.substr(0, equals)] = line.substr(equals + 1);
    }
    start = end + 1;
  }
  return params;
}

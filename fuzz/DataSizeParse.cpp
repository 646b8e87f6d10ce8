// Feeds outside texts to the data-size parser in every mode. A text is either
// refused with InvalidArgumentException or gives a size; a size must agree
// between the modes (binary units never below decimal ones) and a plain
// number must come back as itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Common/Exceptions.h"
#include "Common/Utils/DataSizeParser.h"
#include "FuzzCheck.h"

namespace {

std::optional<uint64_t> Parse(const std::string& text, DataSizeParser::Mode mode) {
  try {
    return DataSizeParser::ParseInternal(text, mode);
  } catch (const InvalidArgumentException&) {
    return std::nullopt;
  }
}

bool IsPlainNumber(const std::string& text) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto automatic = Parse(text, DataSizeParser::Mode::Auto);
  const auto binary = Parse(text, DataSizeParser::Mode::Binary);
  const auto decimal = Parse(text, DataSizeParser::Mode::Decimal);
  if (decimal) {
    // A text that Decimal accepts has no binary unit: Auto reads it the same.
    Check(automatic.has_value() && *automatic == *decimal);
    if (binary) {
      Check(*binary >= *decimal);
    }
  }
  if (IsPlainNumber(text)) {
    Check(automatic.has_value() && *automatic == std::stoull(text));
  }
  if (size > 0) {
    try {
      Check(DataSizeParser::ScaleFromSuffix(static_cast<char>(data[0])) <= 8);
    } catch (const InvalidArgumentException&) {
    }
  }
  return 0;
}

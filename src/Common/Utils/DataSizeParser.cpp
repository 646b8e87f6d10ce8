#include "Common/Utils/DataSizeParser.h"

#include <cctype>
#include <limits>
#include <string_view>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

constexpr std::string_view kUnitLetters = "BKMGTPEZY";

bool IsBlank(char c) { return c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

enum class ScanState { kLeading, kDigits, kGap, kUnit, kTrailing };

struct SizeText {
  std::string_view number;
  std::string_view unit;
};

// One pass from the left; returns false when a character is out of place.
bool Scan(std::string_view text, SizeText& parts) {
  ScanState state = ScanState::kLeading;
  size_t numberBegin = 0;
  size_t unitBegin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case ScanState::kLeading:
        if (IsBlank(c)) {
          continue;
        }
        if (IsDigit(c)) {
          numberBegin = i;
          state = ScanState::kDigits;
        } else if (IsLetter(c)) {
          parts.number = text.substr(i, 0);
          unitBegin = i;
          state = ScanState::kUnit;
        } else {
          return false;
        }
        break;
      case ScanState::kDigits:
        if (IsDigit(c)) {
          continue;
        }
        parts.number = text.substr(numberBegin, i - numberBegin);
        if (IsBlank(c)) {
          state = ScanState::kGap;
        } else if (IsLetter(c)) {
          unitBegin = i;
          state = ScanState::kUnit;
        } else {
          return false;
        }
        break;
      case ScanState::kGap:
        if (IsBlank(c)) {
          continue;
        }
        if (!IsLetter(c)) {
          return false;
        }
        unitBegin = i;
        state = ScanState::kUnit;
        break;
      case ScanState::kUnit:
        if (IsLetter(c)) {
          continue;
        }
        if (!IsBlank(c)) {
          return false;
        }
        parts.unit = text.substr(unitBegin, i - unitBegin);
        state = ScanState::kTrailing;
        break;
      case ScanState::kTrailing:
        if (!IsBlank(c)) {
          return false;
        }
        break;
    }
  }
  // Close whatever the text ended in.
  if (state == ScanState::kDigits) {
    parts.number = text.substr(numberBegin);
  } else if (state == ScanState::kUnit) {
    parts.unit = text.substr(unitBegin);
  }
  return true;
}

bool ParseDecimal(std::string_view digits, uint64_t& value) {
  if (digits.empty()) {
    return false;
  }
  value = 0;
  for (const char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  return true;
}

bool IsWellFormedUnit(std::string_view unit) {
  switch (unit.size()) {
    case 1:
      return true;
    case 2:
      return Upper(unit[0]) != 'B' && Upper(unit[1]) == 'B';
    case 3:
      return Upper(unit[0]) != 'B' && Upper(unit[1]) == 'I' && Upper(unit[2]) == 'B';
    default:
      return false;
  }
}

}  // namespace

uint32_t DataSizeParser::ScaleFromSuffix(char letter) {
  const size_t scale = kUnitLetters.find(Upper(letter));
  if (scale == std::string_view::npos) {
    ORVIK_THROW(InvalidArgumentException("Invalid input"));
  }
  return static_cast<uint32_t>(scale);
}

uint64_t DataSizeParser::ParseInternal(const std::string& text, Mode mode) {
  if (text.find('.') != std::string::npos) {
    ORVIK_THROW(InvalidArgumentException("DataSizeParser doesn't support input in double format"));
  }
  SizeText parts;
  if (!Scan(text, parts)) {
    ORVIK_THROW(InvalidArgumentException("Invalid input: "), text);
  }
  if (parts.number.empty() && parts.unit.empty()) {
    // Only an empty text or one of blanks gets here: a letter always leaves a unit.
    return 0;
  }
  uint64_t number = 0;
  if (!ParseDecimal(parts.number, number)) {
    ORVIK_THROW(InvalidArgumentException("Invalid base: "), text);
  }
  if (parts.unit.empty()) {
    return number;
  }
  if (!IsWellFormedUnit(parts.unit)) {
    ORVIK_THROW(InvalidArgumentException("Invalid suffix: "), text);
  }
  const bool binaryUnit = parts.unit.size() >= 2 && Upper(parts.unit[1]) == 'I';
  if (binaryUnit && mode == Mode::Decimal) {
    ORVIK_THROW(InvalidArgumentException("Decimal parse requested but binary value was supplied: "), text);
  }
  const uint32_t scale = ScaleFromSuffix(parts.unit[0]);
  const uint64_t base = (mode == Mode::Binary || (mode == Mode::Auto && binaryUnit)) ? 1024 : 1000;
  // A size that wraps around 64 bits would silently become a much smaller
  // one, so it is refused like a number that is too large by itself.
  uint64_t result = number;
  for (uint32_t i = 0; i < scale; ++i) {
    if (result > std::numeric_limits<uint64_t>::max() / base) {
      ORVIK_THROW(InvalidArgumentException("Invalid base: "), text);
    }
    result *= base;
  }
  return result;
}

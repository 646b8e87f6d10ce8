#include "Common/Utils/TextUtils.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace {

constexpr std::array<const char*, 9> kBinarySizeUnits = {"B",   "KiB", "MiB", "GiB", "TiB",
                                                         "PiB", "EiB", "ZiB", "YiB"};
constexpr std::array<const char*, 9> kDecimalSizeUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
constexpr std::array<const char*, 4> kDurationUnits = {"s", "ms", "us", "ns"};
constexpr char kAlphanumerics[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kWritableProbeName[] = "___orvik_writable_dir_test_";

template <typename Char>
std::vector<std::basic_string<Char>> SplitAll(const std::basic_string<Char>& text, Char delimiter) {
  std::vector<std::basic_string<Char>> pieces;
  if (text.empty()) {
    return pieces;
  }
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(delimiter, begin);
    if (end == std::basic_string<Char>::npos) {
      pieces.emplace_back(text, begin);
      return pieces;
    }
    pieces.emplace_back(text, begin, end - begin);
    begin = end + 1;
  }
}

// Boost's lexical conversion, whose forms these are, multiplies a 16-bit
// number's digits in int before it checks that they are digits, which
// overflows (undefined behaviour) on a byte below '0' behind five digits:
// std::from_chars reads the digits (unsigned, so without a sign of its own).
template <typename Number>
bool TryParseUnsigned(std::string_view text, Number& out) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative || (!text.empty() && text.front() == '+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  const char* end = text.data() + text.size();
  Number value = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) {
    return false;
  }
  out = negative ? static_cast<Number>(Number{0} - value) : value;
  return true;
}

uint64_t MixHashStep(uint64_t x) {
  constexpr uint64_t kMultiplier = 0xe9846af9b1a615dULL;
  x ^= x >> 32;
  x *= kMultiplier;
  x ^= x >> 32;
  x *= kMultiplier;
  x ^= x >> 28;
  return x;
}

}  // namespace

std::string FormatSizeWithUnit(uint64_t bytes, bool decimal) {
  const uint64_t base = decimal ? 1000 : 1024;
  size_t unit = 0;
  while (bytes != 0 && bytes % base == 0 && unit < 6) {
    bytes /= base;
    ++unit;
  }
  return std::to_string(bytes) + (decimal ? kDecimalSizeUnits : kBinarySizeUnits)[unit];
}

std::string FormatDuration(double seconds) {
  double x = seconds;
  size_t unit = 0;
  while (x > 0 && x < 1 && unit < kDurationUnits.size() - 1) {
    x *= 1000;
    ++unit;
  }
  // std::trunc rather than a cast to int64_t: same value in range, and no
  // undefined behaviour for huge or non-finite inputs.
  const bool whole = x - std::trunc(x) < 0.01;
  char text[512];
  std::snprintf(text, sizeof(text), whole ? "%.0f%s" : "%.2f%s", x, kDurationUnits[unit]);
  return text;
}

std::string ToHexUpper(std::string_view bytes) {
  const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
  return FormatHexBytes(first, first + bytes.size(), true, '\0');
}

std::string FormatHexBytes(const uint8_t* first, const uint8_t* end, bool upperCase, char separator) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  if (first == end) {
    return text;
  }
  text.reserve(static_cast<size_t>(end - first) * 3);
  for (const uint8_t* byte = first; byte != end; ++byte) {
    if (byte != first && separator != '\0') {
      text.push_back(separator);
    }
    text.push_back(digits[*byte >> 4]);
    text.push_back(digits[*byte & 0x0F]);
  }
  return text;
}

std::vector<std::string> Tokenize(const std::string& text, char delimiter) {
  std::string trimmed = boost::algorithm::trim_copy(text);
  std::vector<std::string> pieces;
  boost::algorithm::split(
      pieces, trimmed, [delimiter](char c) { return c == delimiter; }, boost::algorithm::token_compress_on);
  return pieces;
}

std::vector<std::string> SplitByDelimiter(const std::string& text, char delimiter) {
  return SplitAll(text, delimiter);
}

std::vector<std::wstring> SplitByDelimiter(const std::wstring& text, wchar_t delimiter) {
  return SplitAll(text, delimiter);
}

std::string Trim(const std::string& text) { return boost::algorithm::trim_copy(text); }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string TruncateText(const std::string& text, uint64_t limit, bool ellipsis) {
  if (limit >= text.size()) {
    return text;
  }
  if (!ellipsis) {
    return text.substr(0, limit);
  }
  constexpr uint64_t kEllipsisLength = 3;
  if (limit < kEllipsisLength) {
    return std::string(limit, '.');
  }
  return text.substr(0, limit - kEllipsisLength) + "...";
}

std::string RandomAlphanumericString(uint64_t length) {
  thread_local std::mt19937 generator{std::random_device{"default"}()};
  thread_local std::uniform_int_distribution<int> distribution{0, 61};
  std::string text;
  text.reserve(length);
  for (uint64_t i = 0; i < length; ++i) {
    text.push_back(kAlphanumerics[distribution(generator)]);
  }
  return text;
}

std::string MakeDigitPattern(uint64_t length) {
  std::string text;
  text.reserve(length);
  for (uint64_t i = 0; i < length; ++i) {
    text.push_back(static_cast<char>('0' + i % 10));
  }
  return text;
}

size_t CopyToWideBuffer(wchar_t* destination, size_t capacity, const std::wstring& text) {
  if (capacity == 0) {
    return 0;
  }
  const size_t count = std::min(text.size(), capacity - 1);
  text.copy(destination, count);
  destination[count] = L'\0';
  return count;
}

bool TryParseUInt16(std::string_view text, uint16_t& out) { return TryParseUnsigned(text, out); }

bool TryParseUInt32(std::string_view text, uint32_t& out) { return TryParseUnsigned(text, out); }

bool TryParseUInt64(std::string_view text, uint64_t& out) { return TryParseUnsigned(text, out); }

bool ApproximatelyEqual(double a, double b, double epsilon) {
  return std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) * epsilon;
}

bool EssentiallyEqual(double a, double b, double epsilon) {
  return std::fabs(a - b) <= std::min(std::fabs(a), std::fabs(b)) * epsilon;
}

bool DefinitelyGreaterThan(double a, double b, double epsilon) {
  return (a - b) > std::max(std::fabs(a), std::fabs(b)) * epsilon;
}

bool DefinitelyLessThan(double a, double b, double epsilon) {
  return (b - a) > std::max(std::fabs(a), std::fabs(b)) * epsilon;
}

uint64_t MixHash64(uint64_t seed, uint64_t value) { return MixHashStep(seed + 0x9e3779b9ULL + value); }

uint64_t MixHash64(uint64_t seed, uint32_t value) { return MixHash64(seed, static_cast<uint64_t>(value)); }

boost::filesystem::path GetProgramLocation() {
  boost::filesystem::path location = boost::dll::program_location();
  while (boost::filesystem::is_symlink(boost::filesystem::symlink_status(location))) {
    location = boost::filesystem::read_symlink(location);
  }
  return location;
}

bool IsExistingDirectory(const boost::filesystem::path& path) {
  if (!boost::filesystem::exists(path)) {
    return false;
  }
  return boost::filesystem::is_directory(path);
}

bool IsWritableDirectory(const boost::filesystem::path& path) {
  boost::system::error_code statusError;
  if (!boost::filesystem::is_directory(boost::filesystem::status(path, statusError))) {
    return false;
  }
  const boost::filesystem::path probe = path / kWritableProbeName;
  boost::system::error_code createError;
  boost::filesystem::create_directory(probe, createError);
  // The probe is removed even when creating it failed: a half-made probe must
  // not stay behind in the caller's directory.
  boost::system::error_code removeError;
  boost::filesystem::remove_all(probe, removeError);
  return !createError && !removeError;
}

void CreateAllDirectories(const std::vector<boost::filesystem::path>& paths) {
  for (const auto& path : paths) {
    boost::filesystem::create_directories(path);
  }
}

void RemoveAllDirectories(const std::vector<boost::filesystem::path>& paths) {
  for (const auto& path : paths) {
    boost::filesystem::remove_all(path);
  }
}

#include "ConfigManager/TextHelpers.h"

#include <codecvt>
#include <locale>
#include <string>

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/UTF8String.h>
#include <Poco/UnicodeConverter.h>

#include "Common/ThreadAnnotations.h"

namespace {

// std::wstring_convert is deprecated but still the standard's only UTF-8 to
// wide converter, and its error texts are part of this interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using WideConverter = std::wstring_convert<std::codecvt_utf8_utf16<wchar_t, 0x10FFFF, std::codecvt_mode{}>, wchar_t>;

struct GuardedConverter {
  ThreadMutex mutex;
  WideConverter converter GUARDED_BY(mutex);
};

GuardedConverter& ToUtf8Converter() {
  static GuardedConverter* converter = new GuardedConverter();
  return *converter;
}

GuardedConverter& FromUtf8Converter() {
  static GuardedConverter* converter = new GuardedConverter();
  return *converter;
}

static_assert(sizeof(Poco::UTF16Char) == sizeof(char16_t));

}  // namespace

int Utf8ICompare(const std::string& first, const std::string& second) {
  const int result = Poco::UTF8::icompare(first, second);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

std::size_t Utf8ToWide(const std::string& text) {
  Poco::UTF32String wide;
  Poco::UnicodeConverter::convert(text, wide);
  return wide.size();
}

std::string ToUtf8(const wchar_t* text) {
  GuardedConverter& guarded = ToUtf8Converter();
  ThreadMutexLock lock(guarded.mutex);
  return guarded.converter.to_bytes(text);
}

std::wstring FromUtf8(const std::string& text) {
  GuardedConverter& guarded = FromUtf8Converter();
  ThreadMutexLock lock(guarded.mutex);
  return guarded.converter.from_bytes(text);
}
#pragma GCC diagnostic pop

std::u16string Utf8ToUtf16(const std::string& text) {
  Poco::UTF16String units;
  Poco::UnicodeConverter::convert(text, units);
  return std::u16string(reinterpret_cast<const char16_t*>(units.data()), units.size());
}

MutableBuffer Utf8ToUtf16Buffer(const std::string& text) {
  const std::u16string units = Utf8ToUtf16(text);
  if (units.empty()) {
    return MutableBuffer();
  }
  return MutableBuffer(MemRange(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t)));
}

std::u16string_view MakeUtf16View(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) {
    return {};
  }
  return std::u16string_view(static_cast<const char16_t*>(data), size / sizeof(char16_t));
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string utf8;
  if (text.empty()) {
    return utf8;
  }
  Poco::UnicodeConverter::convert(reinterpret_cast<const Poco::UTF16Char*>(text.data()), text.size(), utf8);
  return utf8;
}

std::string GetCurrentLocalTimestamp() {
  return Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%dT%H:%M:%S.%i%z");
}

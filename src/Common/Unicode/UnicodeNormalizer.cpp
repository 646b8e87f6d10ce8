#include "Common/Unicode/UnicodeNormalizer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Unicode/Internal/UnicodeNormalizerImpl.h"
#include "Common/Utils/Utf8.h"

namespace CommonInternal {

namespace {

bool IsNormalized(const icu::Normalizer2& form, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UBool normalized = form.isNormalized(text, status);
  if (U_FAILURE(status)) {
    ORVIK_THROW(InternalErrorException("Cannot detect the unicode normalization form"), u_errorName(status));
  }
  return normalized != 0;
}

icu::UnicodeString Normalized(const icu::Normalizer2& form, const icu::UnicodeString& text, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = form.normalize(text, status);
  if (U_FAILURE(status)) {
    ORVIK_THROW(InternalErrorException(std::string("Unable to normalize text to ") + name), u_errorName(status));
  }
  return result;
}

}  // namespace

UnicodeNormalizerImpl::UnicodeNormalizerImpl() {
  UErrorCode status = U_ZERO_ERROR;
  nfd_ = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd_ == nullptr) {
    ORVIK_THROW(InternalErrorException("Unable to initialize NFD normalizer"), u_errorName(status));
  }
  nfc_ = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc_ == nullptr) {
    ORVIK_THROW(InternalErrorException("Unable to initialize NFC normalizer"), u_errorName(status));
  }
}

bool UnicodeNormalizerImpl::IsNfd(const icu::UnicodeString& text) const { return IsNormalized(*nfd_, text); }

icu::UnicodeString UnicodeNormalizerImpl::Normalize(const icu::UnicodeString& text) const {
  return Normalized(*nfd_, text, "NFD");
}

bool UnicodeNormalizerImpl::IsNfc(const icu::UnicodeString& text) const { return IsNormalized(*nfc_, text); }

icu::UnicodeString UnicodeNormalizerImpl::NormalizeNfc(const icu::UnicodeString& text) const {
  return Normalized(*nfc_, text, "NFC");
}

}  // namespace CommonInternal

namespace {

using CommonInternal::UnicodeNormalizerImpl;

/// `text`, a well-formed UTF-8 text, in the form `isNormal` and `normalize`
/// of `impl` give; the text itself where it is in that form already (every
/// ASCII text is, and costs no conversion).
template <typename IsNormal, typename Normalize>
std::string InForm(const UnicodeNormalizerImpl& impl, const std::string& text, IsNormal isNormal,
                   Normalize normalize) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text;
  }
  const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
  if ((impl.*isNormal)(wide)) {
    return text;
  }
  std::string result;
  (impl.*normalize)(wide).toUTF8String(result);
  return result;
}

/// `text` with each run of well-formed UTF-8 in that form, and every byte
/// that starts no well-formed sequence kept where it stands: ICU's own
/// conversion would make each such byte U+FFFD, and two names that differ
/// only there one name.
template <typename IsNormal, typename Normalize>
std::string EachRunInForm(const UnicodeNormalizerImpl& impl, const std::string& text, IsNormal isNormal,
                          Normalize normalize) {
  if (IsValidUtf8(text)) {
    return InForm(impl, text, isNormal, normalize);
  }
  std::string result;
  result.reserve(text.size());
  size_t runStart = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    if (DecodeUtf8(text, at) != kInvalidCodePoint) {
      continue;
    }
    result += InForm(impl, text.substr(runStart, start - runStart), isNormal, normalize);
    result += text[start];
    runStart = at;
  }
  result += InForm(impl, text.substr(runStart), isNormal, normalize);
  return result;
}

}  // namespace

UnicodeNormalizer::UnicodeNormalizer() : impl_(std::make_unique<CommonInternal::UnicodeNormalizerImpl>()) {}

UnicodeNormalizer::~UnicodeNormalizer() = default;

UnicodeNormalizer::UnicodeNormalizer(UnicodeNormalizer&& other) noexcept = default;

UnicodeNormalizer& UnicodeNormalizer::operator=(UnicodeNormalizer&& other) noexcept = default;

std::string UnicodeNormalizer::ToNfd(const std::string& text) const {
  return EachRunInForm(*impl_, text, &UnicodeNormalizerImpl::IsNfd, &UnicodeNormalizerImpl::Normalize);
}

std::string UnicodeNormalizer::ToNfc(const std::string& text) const {
  return EachRunInForm(*impl_, text, &UnicodeNormalizerImpl::IsNfc, &UnicodeNormalizerImpl::NormalizeNfc);
}

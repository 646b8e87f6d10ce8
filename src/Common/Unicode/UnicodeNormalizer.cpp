#include "Common/Unicode/UnicodeNormalizer.h"

#include <cstdint>
#include <string>
#include <utility>

#include <unicode/utf8.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Unicode/Internal/UnicodeNormalizerImpl.h"

namespace Detail {

UnicodeNormalizerImpl::UnicodeNormalizerImpl() {
  UErrorCode status = U_ZERO_ERROR;
  nfd_ = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd_ == nullptr) {
    ORVIK_THROW(InternalErrorException("Unable to initialize NFD normalizer"), u_errorName(status));
  }
}

bool UnicodeNormalizerImpl::IsNfd(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  const UBool normalized = nfd_->isNormalized(text, status);
  if (U_FAILURE(status)) {
    ORVIK_THROW(InternalErrorException("Cannot detect the unicode normalization form"),
                u_errorName(status));
  }
  return normalized != 0;
}

icu::UnicodeString UnicodeNormalizerImpl::Normalize(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = nfd_->normalize(text, status);
  if (U_FAILURE(status)) {
    ORVIK_THROW(InternalErrorException("Unable to normalize text to NFD"), u_errorName(status));
  }
  return result;
}

}  // namespace Detail

namespace {

void AppendNfd(const Detail::UnicodeNormalizerImpl& impl, const char* data, int32_t length,
               std::string& out) {
  if (length == 0) {
    return;
  }
  impl.Normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(data, length))).toUTF8String(out);
}

// Whether the text holds an ill-formed sequence, judged exactly as ICU's UTF-8
// conversion judges it (surrogates and overlong forms are ill-formed).
bool IsWellFormedUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t pos = 0;
  while (pos < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, pos, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

// ICU's UTF-8 conversion turns every ill-formed sequence into U+FFFD, which
// would give distinct byte strings the same normalised name. Each ill-formed
// sequence (delimited as ICU delimits it) is therefore copied through
// unchanged and only the well-formed runs between them are normalised. U+FFFD
// is a starter without decomposition, so normalising the runs one by one gives
// the same text as normalising the whole, apart from the kept bytes.
std::string NfdAroundIllFormed(const Detail::UnicodeNormalizerImpl& impl, const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  int32_t run_start = 0;
  int32_t pos = 0;
  while (pos < length) {
    const int32_t sequence_start = pos;
    UChar32 c = 0;
    U8_NEXT(bytes, pos, length, c);
    if (c < 0) {
      AppendNfd(impl, text.data() + run_start, sequence_start - run_start, out);
      out.append(text, sequence_start, pos - sequence_start);
      run_start = pos;
    }
  }
  AppendNfd(impl, text.data() + run_start, length - run_start, out);
  return out;
}

}  // namespace

UnicodeNormalizer::UnicodeNormalizer() : impl_(std::make_unique<Detail::UnicodeNormalizerImpl>()) {}

UnicodeNormalizer::~UnicodeNormalizer() = default;

UnicodeNormalizer::UnicodeNormalizer(UnicodeNormalizer&& other) noexcept = default;

UnicodeNormalizer& UnicodeNormalizer::operator=(UnicodeNormalizer&& other) noexcept = default;

std::string UnicodeNormalizer::ToNfd(const std::string& text) const {
  // The NFD test comes first: most names (all ASCII ones) are already in NFD
  // and then cost one UTF-16 conversion and no normalisation.
  const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
  if (impl_->IsNfd(wide)) {
    return text;
  }
  if (!IsWellFormedUtf8(text)) {
    return NfdAroundIllFormed(*impl_, text);
  }
  std::string result;
  impl_->Normalize(wide).toUTF8String(result);
  return result;
}

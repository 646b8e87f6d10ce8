#include "Common/Unicode/UnicodeNormalizer.h"

#include <cstdint>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Unicode/Internal/UnicodeNormalizerImpl.h"

namespace CommonInternal {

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
    ORVIK_THROW(InternalErrorException("Cannot detect the unicode normalization form"), u_errorName(status));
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

}  // namespace CommonInternal

UnicodeNormalizer::UnicodeNormalizer() : impl_(std::make_unique<CommonInternal::UnicodeNormalizerImpl>()) {}

UnicodeNormalizer::~UnicodeNormalizer() = default;

UnicodeNormalizer::UnicodeNormalizer(UnicodeNormalizer&& other) noexcept = default;

UnicodeNormalizer& UnicodeNormalizer::operator=(UnicodeNormalizer&& other) noexcept = default;

std::string UnicodeNormalizer::ToNfd(const std::string& text) const {
  // The NFD test comes first: most names (all ASCII ones) are already in NFD
  // and then cost one UTF-16 conversion and no normalisation. A name that
  // needs normalising takes ICU's conversion whole, ill-formed bytes becoming
  // U+FFFD, as every other client of a kelsum normalises names that way.
  const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
  if (impl_->IsNfd(wide)) {
    return text;
  }
  std::string result;
  impl_->Normalize(wide).toUTF8String(result);
  return result;
}

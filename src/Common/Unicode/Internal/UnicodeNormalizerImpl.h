#pragma once

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace CommonInternal {

/// The ICU side of `UnicodeNormalizer`. Only the normaliser's own source, its
/// tests and its benchmark include this header, so ICU stays out of the rest.
/// Read-only after construction; any thread may use it.
class UnicodeNormalizerImpl {
 public:
  /// Throws `InternalErrorException` "Unable to initialize NFD normalizer"
  /// (or "... NFC ...") when ICU cannot provide the NFD or NFC instance.
  UnicodeNormalizerImpl();

  /// Whether `text` is already in NFD. Throws `InternalErrorException`
  /// "Cannot detect the unicode normalization form" when ICU fails.
  bool IsNfd(const icu::UnicodeString& text) const;

  /// `text` in NFD. Throws `InternalErrorException` "Unable to normalize text
  /// to NFD" when ICU fails.
  icu::UnicodeString Normalize(const icu::UnicodeString& text) const;

  /// The same two for NFC.
  bool IsNfc(const icu::UnicodeString& text) const;
  icu::UnicodeString NormalizeNfc(const icu::UnicodeString& text) const;

 private:
  // Owned by ICU and kept for the life of the process; never freed here.
  const icu::Normalizer2* nfd_;
  const icu::Normalizer2* nfc_;
};

}  // namespace CommonInternal

#pragma once

#include <memory>
#include <string>

namespace CommonInternal {
class UnicodeNormalizerImpl;
}  // namespace CommonInternal

// Brings names into Unicode Normalization Form D (canonical decomposition) or
// C (composition), so that names coming from platforms with different habits
// can be compared.
//
// ICU stays behind the pointer: callers see UTF-8 strings only. The object
// keeps no mutable state after construction, so any thread may call `ToNfd`
// at any time. A moved-from normaliser holds no implementation and must not
// be used.
class UnicodeNormalizer {
 public:
  /// Throws `InternalErrorException` when ICU cannot provide its NFD
  /// normaliser (missing or broken ICU data).
  UnicodeNormalizer();
  ~UnicodeNormalizer();
  UnicodeNormalizer(UnicodeNormalizer&& other) noexcept;
  UnicodeNormalizer& operator=(UnicodeNormalizer&& other) noexcept;
  UnicodeNormalizer(const UnicodeNormalizer&) = delete;
  UnicodeNormalizer& operator=(const UnicodeNormalizer&) = delete;

  /// Returns `text` (UTF-8) in NFD. A text already in NFD, which includes
  /// every ASCII text, comes back byte for byte. Ill-formed UTF-8 bytes are
  /// kept as they are and the well-formed text around them is normalised on
  /// its own, so distinct byte strings never collapse into one name.
  /// Throws `InternalErrorException` when ICU fails.
  std::string ToNfd(const std::string& text) const;
  /// The same for NFC (canonical composition).
  std::string ToNfc(const std::string& text) const;

 private:
  std::unique_ptr<CommonInternal::UnicodeNormalizerImpl> impl_;
};

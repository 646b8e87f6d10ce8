#include "Common/Utils/SensitiveText.h"

#include <algorithm>

std::string MaskSensitiveText(const std::string& text) {
  const size_t size = text.size();
  const size_t kept = size <= 4 ? 0 : std::min<size_t>(4, (size - 4) / 2);
  std::string masked = text;
  std::fill(masked.begin() + static_cast<std::ptrdiff_t>(kept), masked.end() - static_cast<std::ptrdiff_t>(kept),
            '*');
  return masked;
}

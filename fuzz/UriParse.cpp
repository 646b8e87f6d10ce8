// fuzz-links: Compat
// Feeds outside texts to the URI parser and the RFC 3986 encoder. A text is
// either refused with InvalidArgumentException or gives a URI whose text form
// parses back to the same URI; encoding then decoding gives the bytes back;
// as an object key it is the URI's path after the bucket, byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Common/Exceptions.h"
#include "Compat/Http/URI.h"
#include "FuzzCheck.h"

using Aws::Http::URI;
namespace StringUtils = Aws::Utils::StringUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string encoded = StringUtils::URLEncode(text);
  Check(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
        std::string::npos);
  Check(StringUtils::URLDecode(encoded) == text);
  (void)StringUtils::URLDecode(text);
  // As an object key, every byte of the text goes into the path and comes
  // back from the URI's text form.
  if (!text.empty()) {
    URI keyed("http://host");
    keyed.AddPathSegment("bucket");
    keyed.AddPathSegments(text);
    Check(keyed.GetPath() == "/bucket/" + text);
    Check(URI(keyed.GetURIString()) == keyed);
  }
  try {
    const URI uri{std::string_view(text)};
    const std::string form = uri.GetURIString();
    const URI again{form};
    Check(again == uri);
    Check(again.GetURIString() == form);
    (void)uri.GetQueryStringParameters();
    Check(uri.GetURIString(false).find('?') == std::string::npos);
  } catch (const InvalidArgumentException&) {
  }
  return 0;
}

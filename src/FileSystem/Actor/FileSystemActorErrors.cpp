/*
 * Turns unacceptable input into exceptions; a check that passes returns silently, so it belongs
 * ahead of the work it guards.
 */
#include "FileSystem/Actor/FileSystemActorErrors.h"

#include <cctype>
#include <cstddef>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

void RefuseUnservedOperation() { ORVIK_THROW(NotImplementedException("This operation is not implemented.")); }

// With limit 100 and offset 60, length 39 passes and 40 throws.
void CheckOffset(uint64_t offset, uint64_t length, uint64_t limit) {
  // An end past 2^64 would wrap to a small number and pass the limit.
  if (length > UINT64_MAX - offset || offset + length >= limit) {
    ORVIK_THROW(FileStore::FileTooBigException("File size limit exceeded."));
  }
}

void CheckHttpUrlScheme(const std::string& url) {
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
    ORVIK_THROW(HttpLinkFileException("The URL must use the http:// or https:// scheme"));
  }
}

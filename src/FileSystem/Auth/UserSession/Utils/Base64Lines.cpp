#include "FileSystem/Auth/UserSession/Utils/Base64Lines.h"

#include "Platform/Base64.h"

namespace Auth {

namespace {

// 18 groups of three bytes fill one 72-character line.
constexpr size_t kBytesPerLine = 54;

}  // namespace

std::string Base64Lines(const MemRange& data) {
  std::string text = Base64Encode(data);
  if (data.Size() != 0 && data.Size() % kBytesPerLine == 0) {
    text += "\r\n";
  }
  return text;
}

}  // namespace Auth

#include "Platform/Base64.h"

#include <istream>
#include <ostream>
#include <sstream>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Path.h>

namespace {

std::string Encode(const MemRange& data, int options, bool single_line) {
  std::ostringstream text;
  Poco::Base64Encoder encoder(text, options);
  if (single_line) {
    encoder.rdbuf()->setLineLength(0);
  }
  encoder.write(data.Data(), static_cast<std::streamsize>(data.Size()));
  encoder.close();
  return text.str();
}

std::string Decode(const std::string& text, int options) {
  std::istringstream input(text);
  Poco::Base64Decoder decoder(input, options);
  std::string bytes;
  char piece[4096];
  // Poco's decoder reports a character outside the alphabet as a
  // DataFormatException; the bytes of the groups before it are kept.
  try {
    while (decoder.read(piece, sizeof piece) || decoder.gcount() > 0) {
      bytes.append(piece, static_cast<std::size_t>(decoder.gcount()));
    }
  } catch (const std::exception&) {
  }
  return bytes;
}

}  // namespace

std::string Base64Encode(const MemRange& data) { return Encode(data, 0, false); }

std::string Base64EncodeSingleLine(const MemRange& data) { return Encode(data, 0, true); }

std::string Base64UrlEncode(const MemRange& data) {
  return Encode(data, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING, true);
}

std::string Base64Decode(const std::string& text) { return Decode(text, 0); }

std::string Base64UrlDecode(const std::string& text) {
  return Decode(text, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
}

std::ostream& operator<<(std::ostream& stream, const Poco::Path& path) {
  return stream << path.toString();
}

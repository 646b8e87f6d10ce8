#include "Platform/Base64.h"

#include <istream>
#include <ostream>
#include <sstream>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Path.h>

namespace {

std::string Encode(const MemRange& data, int options, bool singleLine) {
  std::ostringstream text;
  Poco::Base64Encoder encoder(text, options);
  if (singleLine) {
    encoder.rdbuf()->setLineLength(0);
  }
  encoder.write(data.Data(), static_cast<std::streamsize>(data.Size()));
  encoder.close();
  std::string encoded = text.str();
  // The encoder ends a full last line with a line break too; only breaks
  // between lines belong to the text.
  if (!singleLine && encoded.size() >= 2 && encoded.compare(encoded.size() - 2, 2, "\r\n") == 0) {
    encoded.resize(encoded.size() - 2);
  }
  return encoded;
}

std::string Decode(const std::string& text, int options) {
  std::istringstream input(text);
  Poco::Base64Decoder decoder(input, options);
  std::string bytes;
  // The decoder reports a character outside the alphabet by throwing from
  // its stream buffer; reading the buffer byte by byte keeps every byte
  // decoded before the fault (a block read would lose the block's count).
  std::streambuf* source = decoder.rdbuf();
  try {
    for (int c = source->sbumpc(); c != std::char_traits<char>::eof(); c = source->sbumpc()) {
      bytes.push_back(static_cast<char>(c));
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

std::ostream& operator<<(std::ostream& stream, const Poco::Path& path) { return stream << path.toString(); }

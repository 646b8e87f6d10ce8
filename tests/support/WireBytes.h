// Bytes as the wire checks of the message and transport tests spell them.
#pragma once

#include <cctype>
#include <initializer_list>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/VersionVector.h"

/// One byte per value, in order.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

/// `bytes` as upper-case hex pairs apart by one blank: "0A FF".
inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

/// The bytes of a hex text; blanks are ignored: FromHex("01 02 00") is 3 bytes.
inline std::string FromHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    }
  }
  std::string bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

/// The serialised form of the version vector.
inline std::string VectorBytes(const VersionVector& vector) {
  MutableBuffer bytes;
  vector.Serialize(&bytes);
  return std::string(bytes.GetRange().Data(), bytes.GetRange().Size());
}

// Bytes as the wire checks of the message and transport tests spell them.
#pragma once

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

/// The serialised form of the version vector.
inline std::string VectorBytes(const VersionVector& vector) {
  MutableBuffer bytes;
  vector.Serialize(&bytes);
  return std::string(bytes.GetRange().Data(), bytes.GetRange().Size());
}

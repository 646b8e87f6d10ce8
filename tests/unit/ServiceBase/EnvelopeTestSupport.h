// Helpers of the envelope tests: hex texts of byte strings, and stand-in
// service extensions registered the way generated code registers them.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

#include <google/protobuf/extension_set.h>
#include <google/protobuf/wire_format_lite.h>

#include "ServiceBaseProto.pb.h"

// "08 2A ..." for the bytes.
inline std::string Hex(const std::string& bytes) {
  std::string text;
  char piece[4];
  for (unsigned char c : bytes) {
    std::snprintf(piece, sizeof(piece), text.empty() ? "%02X" : " %02X", c);
    text += piece;
  }
  return text;
}

// The bytes of a hex text; blanks are ignored.
inline std::string FromHex(const std::string& text) {
  std::string bytes;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    }
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Services register their bodies as message-typed extensions from their own
// generated code; these stand-ins use KeyValueMsg as the body, under the
// numbers of a real service (207, time synchronisation) and of the conflict
// error of the metadata store (100 on ResponseError).
template <class Extendee>
using TestBodyExtension = google::protobuf::internal::ExtensionIdentifier<
    Extendee, google::protobuf::internal::MessageTypeTraits<ServiceBaseProto::KeyValueMsg>,
    google::protobuf::internal::WireFormatLite::TYPE_MESSAGE, false>;

inline const TestBodyExtension<ServiceBaseProto::RequestMsg> kTestRequestBody(
    207, ServiceBaseProto::KeyValueMsg::default_instance(), nullptr);
inline const TestBodyExtension<ServiceBaseProto::ResponseMsg> kTestResponseBody(
    207, ServiceBaseProto::KeyValueMsg::default_instance(), nullptr);
inline const TestBodyExtension<ServiceBaseProto::ResponseError> kTestConflict(
    100, ServiceBaseProto::KeyValueMsg::default_instance(), nullptr);

// Helpers of the envelope tests: stand-in service extensions registered the
// way generated code registers them.
#pragma once

#include <string>

#include <google/protobuf/extension_set.h>
#include <google/protobuf/wire_format_lite.h>

#include "ServiceBaseProto.pb.h"
#include "WireBytes.h"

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

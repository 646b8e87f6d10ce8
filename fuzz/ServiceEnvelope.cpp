// fuzz-links: ServiceBase
// Feeds outside bytes to the receiving side of the service envelope: the
// serializer's checking parse into a RequestMessage (type id 10) and a
// ResponseMessage (type id 11). Malformed bytes must end in a message as far
// as it parsed (the serializer logs and hands it on), never in a crash, an
// overread or an exception. Bytes that are well-formed protobuf (required
// fields or not) must be written back the same way every time they pass
// through; what a broken parse leaves behind is only required to be writable.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Actors/ProtoBufSerializer.h"
#include "Actors/Serializable.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "FuzzCheck.h"

namespace {

bool SameBytes(const MutableBuffer& a, const MutableBuffer& b) {
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

template <class EnvelopeMessage>
void ParseAs(const ProtoBufSerializer& serializer, const uint8_t* data, size_t size) {
  const int16_t typeId = EnvelopeMessage::kTypeId;
  std::unique_ptr<Message> message = serializer.Deserialize(typeId, data, size);
  auto* envelope = dynamic_cast<EnvelopeMessage*>(message.get());
  Check(envelope != nullptr && envelope->GetTypeId() == typeId);

  std::unique_ptr<MutableBuffer> written = serializer.Serialize(envelope);
  Check(written != nullptr && written->Size() == envelope->Envelope().ByteSizeLong());
  EnvelopeMessage probe;
  if (!probe.Envelope().ParsePartialFromArray(data, static_cast<int>(size))) {
    return;
  }
  std::unique_ptr<Message> again = serializer.Deserialize(typeId, written->Data(), written->Size());
  std::unique_ptr<MutableBuffer> rewritten = serializer.Serialize(dynamic_cast<Serializable*>(again.get()));
  Check(rewritten != nullptr && SameBytes(*written, *rewritten));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ProtoBufSerializer serializer;
  ParseAs<RequestMessage>(serializer, data, size);
  ParseAs<ResponseMessage>(serializer, data, size);
  return 0;
}

// fuzz-links: RendezvousService
// Feeds outside bytes to the rendezvous service's decoding: the request and
// answer messages on their own and inside the service envelope, the mapping
// to a registration, and the external-address rule over what a register
// request brings (its endpoints, and the input's text as the sender's
// address). Nothing may crash, overread or throw; a parsed message must be
// written back the same way every time; a registration never takes a UUID
// that is not exactly 16 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "Rendezvous/RendezvousService/ExternalAddress.h"
#include "Rendezvous/RendezvousService/RendezvousMapping.h"
#include "RendezvousMessages.pb.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "FuzzCheck.h"

namespace {

// Map entries are written in the map's own order unless asked otherwise, so
// only the deterministic form can be compared.
std::string Written(const google::protobuf::MessageLite& message) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializePartialToCodedStream(&coded);
  }
  return bytes;
}

template <class Message>
void RoundTrip(const std::string& bytes) {
  Message message;
  if (!message.ParsePartialFromString(bytes)) {
    return;
  }
  const std::string written = Written(message);
  Message again;
  Check(again.ParsePartialFromString(written));
  Check(Written(again) == written);
}

void CheckRegistration(const NodeMsg* node, const KelsumMsg* kelsum) {
  const RegistrationInfo info = Rendezvous::ReadRegistration(node, kelsum);
  if (node == nullptr || node->uuid().size() != 16) {
    Check(IsEmptyRegistration(info) && info.dataEndpoints.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  RoundTrip<RendezvousMsg>(bytes);
  RoundTrip<RendezvousResponseMsg>(bytes);

  RendezvousMsg request;
  if (request.ParsePartialFromString(bytes)) {
    const RendezvousRegisterMsg& registration = request.registration();
    CheckRegistration(registration.has_node() ? &registration.node() : nullptr,
                      registration.has_kelsum() ? &registration.kelsum() : nullptr);
    std::vector<std::string> endpoints(registration.node().data_endpoints().begin(),
                                       registration.node().data_endpoints().end());
    const size_t before = endpoints.size();
    const bool wellFormed = Rendezvous::AddExternalAddressEndpoints(endpoints, registration.name());
    Check(wellFormed || endpoints.size() == before);
  }
  RendezvousResponseMsg response;
  if (response.ParsePartialFromString(bytes)) {
    CheckRegistration(response.has_node() ? &response.node() : nullptr,
                      response.has_kelsum() ? &response.kelsum() : nullptr);
  }

  RequestMessage envelope;
  if (envelope.Envelope().ParsePartialFromString(bytes)) {
    static_cast<void>(envelope.Envelope().GetExtension(rendezvous_request).SerializePartialAsString());
  }
  ResponseMessage answer;
  if (answer.Envelope().ParsePartialFromString(bytes)) {
    static_cast<void>(answer.Envelope().GetExtension(rendezvous_response).SerializePartialAsString());
  }

  std::vector<std::string> sample = {"10.0.0.5:7000", "[2001:db8::1]:7001", "host:7002"};
  const bool parsed = Rendezvous::ParseExternalAddress(bytes).has_value();
  Check(Rendezvous::AddExternalAddressEndpoints(sample, bytes) == parsed);
  return 0;
}

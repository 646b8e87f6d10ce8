#include "Rendezvous/RendezvousService/RendezvousMapping.h"

#include <algorithm>
#include <cstdint>

#include "RendezvousMessages.pb.h"

namespace Rendezvous {

void FillNodeMsg(const NodeInfo& node, NodeMsg* message) {
  message->set_uuid(std::string(node.nodeUuid.begin(), node.nodeUuid.end()));
  message->set_index(node.nodeIndex);
  message->set_name(node.hostName);
  message->set_version_major(node.version.Major());
  message->set_version_minor(node.version.Minor());
  for (const std::string& endpoint : node.dataEndpoints) {
    message->add_data_endpoints(endpoint);
  }
  for (const std::string& endpoint : node.restEndpoints) {
    message->add_rest_endpoints(endpoint);
  }
  message->set_version_build(node.version.Build());
}

void FillKelsumMsg(const KelsumInfo& kelsum, KelsumMsg* message) {
  if (!kelsum.ssoProvider.empty()) {
    message->set_kelsum_text(kelsum.ssoProvider);
  }
  for (const auto& [key, value] : kelsum.ssoParams) {
    (*message->mutable_sso_params())[key] = value;
  }
}

RegistrationInfo ReadRegistration(const NodeMsg* node, const KelsumMsg* kelsum) {
  RegistrationInfo info;
  if (node == nullptr || node->uuid().size() != info.nodeUuid.size()) {
    return info;
  }
  std::copy(node->uuid().begin(), node->uuid().end(), info.nodeUuid.begin());
  info.nodeIndex = node->index();
  info.hostName = node->name();
  info.version =
      ExecutableVersion::SemVer(static_cast<uint8_t>(node->version_major() & 0xFF),
                                static_cast<uint8_t>(node->version_minor() & 0xFF), node->version_build());
  info.dataEndpoints.assign(node->data_endpoints().begin(), node->data_endpoints().end());
  info.restEndpoints.assign(node->rest_endpoints().begin(), node->rest_endpoints().end());
  if (kelsum != nullptr) {
    if (kelsum->has_kelsum_text()) {
      info.ssoProvider = kelsum->kelsum_text();
    }
    for (const auto& [key, value] : kelsum->sso_params()) {
      info.ssoParams[key] = value;
    }
  }
  return info;
}

}  // namespace Rendezvous

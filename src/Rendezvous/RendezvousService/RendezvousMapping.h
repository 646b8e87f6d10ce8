// Between RegistrationInfo and the rendezvous wire messages, as both the
// proxy and the service map them. Pure functions; any thread.
#pragma once

#include "Rendezvous/RendezvousService/RegistrationInfo.h"

class NodeMsg;
class KelsumMsg;

namespace Rendezvous {

/// Every field of `node`: the 16 UUID bytes, index, host name, the three
/// version numbers and both endpoint lists in order. hashedMachineId never
/// travels.
void FillNodeMsg(const NodeInfo& node, NodeMsg* message);

/// kelsum_text only when ssoProvider is not empty; every parameter.
void FillKelsumMsg(const KelsumInfo& kelsum, KelsumMsg* message);

/// The record that `node` and `kelsum` (either may be null: absent) carry.
/// A missing node, or one whose UUID is not exactly 16 bytes, gives the
/// empty record. Major and minor keep their low 8 bits; a repeated parameter
/// key keeps its last value.
RegistrationInfo ReadRegistration(const NodeMsg* node, const KelsumMsg* kelsum);

}  // namespace Rendezvous

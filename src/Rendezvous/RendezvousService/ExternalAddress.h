// The address under which the rendezvous service sees a registering node,
// and the endpoints it adds to the node's registration for it. The address
// comes from the network: it is outside input and parsed strictly. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Common/Utils/AsioIpFwd.h"

namespace Rendezvous {

/// An IPv6 address (with an optional "%scope": for a link-local unicast or
/// link-local multicast address an interface name, else or when no such
/// interface exists a decimal number), else an IPv4 dotted quad. Nothing for
/// any other text: an empty text, an address part longer than 63
/// characters, an empty or non-numeric unknown scope, trailing text.
std::optional<boost::asio::ip::address> ParseExternalAddress(const std::string& text);

/// The external-address rule: unless the address is a loopback or
/// unspecified one, or one of `dataEndpoints` (host and port) already has
/// it, appends one endpoint per distinct port of `dataEndpoints`, in
/// ascending port order: the address as received (IPv6 in brackets, so the
/// endpoint parser reads it back) + ":" + port. Endpoints that are not an IP
/// address with a port are passed over. False, endpoints unchanged, when
/// `externalAddress` is malformed.
bool AddExternalAddressEndpoints(std::vector<std::string>& dataEndpoints, const std::string& externalAddress);

}  // namespace Rendezvous

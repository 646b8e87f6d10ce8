// The TCP actor transport as the hub and its clients build it: TLS, direct
// connections (no proxy), the "actor.tcp" scheme.
#pragma once

#include <string>

#include "Actors/TcpTransport/TcpTransport.h"

struct TLSConfiguration;

namespace TestHub {

/// Parameters of a transport of `system` named `name` with TLS `tls`; the
/// caller adds a listen endpoint for the listening form.
TcpTransportParams HubTransportParams(ActorSystem* system, const TLSConfiguration& tls, const std::string& name);

}  // namespace TestHub

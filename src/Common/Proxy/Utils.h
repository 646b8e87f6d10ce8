// Parsers of endpoint texts: an IPv4 address or a bracketed IPv6 address with
// an optional port, or a host with an optional port. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Common/Utils/AsioIpFwd.h"

/// The IP endpoint of "address", "address:port", "[ipv6]" or "[ipv6]:port"
/// (an IPv6 address may carry a "%zone"); `default_port` when the text names
/// none. An empty text gives 0.0.0.0 port 0. Host names are not resolved.
/// Throws std::invalid_argument (inside ExceptionWrapper): "Malformed IPv6
/// endpoint.", "Malformed IPv4 endpoint.", "Invalid port." or "The IP address
/// is malformed.".
TcpEndpoint ParseIpPort(const std::string& text, uint16_t defaultPort);

/// The host text (neither resolved nor checked, possibly empty) and port of
/// "host" or "host:port"; `default_port` when the text names none, an empty
/// host and `default_port` for an empty text. Throws std::invalid_argument
/// (inside ExceptionWrapper): "Malformed endpoint address." for more than one
/// ":", "Invalid port." for a bad port.
std::pair<std::string, uint16_t> ParseHostPort(const std::string& text, uint16_t defaultPort);

/// A port from its decimal text: an optional sign and up to 65535; a leading
/// "-" negates modulo 65536. Throws InvalidArgumentException (inside
/// ExceptionWrapper) with "Invalid argument: \"" + text + "\"".
uint16_t ParsePort(const std::string& text);

/// The address in its standard text form (IPv6 without brackets, with
/// "%zone" when it has a scope id), ":" and the port.
std::string EndpointToString(const TcpEndpoint& endpoint);

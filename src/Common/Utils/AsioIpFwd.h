// Asio's IP address and endpoint types by name, for headers that keep Asio's
// own headers out. Code that uses the values includes Asio's IP headers.
#pragma once

namespace boost::asio::ip {
class address;
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

/// boost::asio::ip::tcp::endpoint.
using TcpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

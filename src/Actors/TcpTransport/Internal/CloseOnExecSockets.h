// Sockets of the actor transports that no child process inherits: each is
// made close-on-exec by the system call that creates it, so a child started
// by any thread at any moment can neither keep a port nor a connection.
//
// Internal to the transports: included by their sources only, since it
// brings in Boost.Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace TcpTransportInternal {

/// Opens `socket` for `protocol`; throws boost::system::system_error
/// ("socket") when the system refuses.
void OpenCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
/// Opens `acceptor` for `protocol`, non-blocking, for AcceptCloseOnExec;
/// throws boost::system::system_error ("socket").
void OpenCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

/// Takes one pending connection of a listening `acceptor` of `protocol`
/// (opened by OpenCloseOnExec) into the closed `socket`. Sets `again` when
/// there was none after all (the peer gave up, or another wake-up took it):
/// wait and try again. Else the error of the accept, or none.
boost::system::error_code AcceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                            const boost::asio::ip::tcp& protocol,
                                            boost::asio::ip::tcp::socket& socket, bool& again);

}  // namespace TcpTransportInternal

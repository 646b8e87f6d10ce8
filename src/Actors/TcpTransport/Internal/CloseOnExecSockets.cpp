#include "Actors/TcpTransport/Internal/CloseOnExecSockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using boost::asio::ip::tcp;

namespace {

boost::system::error_code LastError() { return boost::system::error_code(errno, boost::system::system_category()); }

// A new close-on-exec stream socket, or -1 with errno set.
int NewSocket(const tcp& protocol) {
  return ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
}

template <typename Socket>
void AssignOrClose(Socket& target, const tcp& protocol, int fd) {
  boost::system::error_code error;
  target.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    boost::asio::detail::throw_error(error, "assign");
  }
}

}  // namespace

namespace TcpTransportInternal {

void OpenCloseOnExec(tcp::socket& socket, const tcp& protocol) {
  const int fd = NewSocket(protocol);
  if (fd < 0) {
    boost::asio::detail::throw_error(LastError(), "socket");
  }
  AssignOrClose(socket, protocol, fd);
}

void OpenCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol) {
  const int fd = NewSocket(protocol);
  if (fd < 0) {
    boost::asio::detail::throw_error(LastError(), "socket");
  }
  AssignOrClose(acceptor, protocol, fd);
  // A readiness that another wake-up used up must not block an I/O thread.
  acceptor.non_blocking(true);
}

boost::system::error_code AcceptCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol, tcp::socket& socket,
                                            bool& again) {
  again = false;
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // What accept(2) names as the pending connection's own failures end only
    // that connection.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO) {
      again = true;
      return {};
    }
    return boost::system::error_code(error, boost::system::system_category());
  }
  boost::system::error_code result;
  socket.assign(protocol, fd, result);
  if (result) {
    ::close(fd);
  }
  return result;
}

}  // namespace TcpTransportInternal

// Sockets of the HTTP library that no child process inherits. The library
// opens and accepts its sockets inheritable and waits on them through an
// epoll instance of its own, also inheritable, made for every wait: a child
// started meanwhile would keep the port, a connection or the instance. These
// sockets are opened and accepted close-on-exec and wait with poll(2); the
// client socket of Rest/CloseOnExecStreamSocket.h is made here too.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

namespace RestInternal {

/// A listening socket whose descriptor, and that of every connection it
/// accepts, is close-on-exec from its creation; bind and listen as usual.
class CloseOnExecServerSocket : public Poco::Net::ServerSocket {
 public:
  CloseOnExecServerSocket();
};

/// The next connection waiting on `listener`, close-on-exec and blocking;
/// when none can be taken, a socket without an implementation and the errno
/// of the failed accept in `*error` (EAGAIN when nothing waits on a
/// listener that does not block), 0 otherwise.
Poco::Net::StreamSocket AcceptConnection(const Poco::Net::ServerSocket& listener, int* error);

}  // namespace RestInternal

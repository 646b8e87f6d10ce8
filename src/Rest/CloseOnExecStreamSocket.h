// A client socket of the HTTP library that no child process inherits: the
// library opens its sockets inheritable and waits on them through an epoll
// instance of its own, also inheritable, made for every wait. This one is
// opened close-on-exec (at its first connect) and waits with poll(2); a TLS
// socket attached over it waits through it too. For the library's client
// sessions, which the caller builds over it (its headers are the caller's).
#pragma once

namespace Poco::Net {
class StreamSocket;
}

/// A new, unconnected socket as above.
Poco::Net::StreamSocket NewCloseOnExecStreamSocket();

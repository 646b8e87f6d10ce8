#include "Actors/TcpTransport/TcpListenConnection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/bind_executor.hpp>

#include "Actors/TcpTransport/Internal/CloseOnExecSockets.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Utils/ScopedAction.h"

using boost::asio::ip::tcp;

TcpListenConnection::TcpListenConnection(boost::asio::io_context& ioContext, const tcp::endpoint& listenEndpoint,
                                         const TcpMessageFactory& factory,
                                         AcceptedConnectionFactory acceptedConnectionFactory,
                                         const std::string& parentLoggerName)
    : Logger(parentLoggerName + ".ListenConnection"),
      endpoint(listenEndpoint),
      acceptor(ioContext),
      strand_(ioContext),
      acceptPause(ioContext),
      messageFactory_(factory),
      connectionFactory_(std::move(acceptedConnectionFactory)) {}

TcpListenConnection::~TcpListenConnection() { Stop(); }

void TcpListenConnection::Listen() {
  {
    ThreadMutexLock lock(mutex_);
    // Set before any socket call, and left set when a step fails, so that a
    // later Stop closes what was opened.
    listening_ = true;
    try {
      TcpTransportInternal::OpenCloseOnExec(acceptor, endpoint.protocol());
    } catch (const boost::system::system_error& e) {
      // Open already, or no socket to be had: nothing about the endpoint.
      ORVIK_THROW(IoException("Unable to listen on " + FormatEndpoint(endpoint) + ": " + e.code().message()));
    }
    try {
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen(128);
    } catch (const boost::system::system_error& e) {
      ORVIK_LOG_ERROR(*this, "bind or listen failed! Details: " << e.what() << ", endpoint: " << endpoint);
      ORVIK_THROW(IoException("Unable to listen on " + FormatEndpoint(endpoint) + ": " + e.code().message()));
    }
    endpoint = acceptor.local_endpoint();
    ORVIK_LOG_DEBUG(*this, "Listening on " << endpoint);
  }
  StartAccept();
}

tcp::endpoint TcpListenConnection::GetEndpoint() const {
  ThreadMutexLock lock(mutex_);
  return endpoint;
}

void TcpListenConnection::SetConnectionCallback(std::shared_ptr<ConnectionCallback> callback) {
  connectionCallback_.Set(std::move(callback));
}

void TcpListenConnection::StartAccept() {
  {
    ThreadMutexLock lock(mutex_);
    if (!pendingSocket) {
      pendingSocket = std::make_unique<tcp::socket>(acceptor.get_executor());
    }
  }
  std::shared_ptr<TcpListenConnection> self = shared_from_this();
  boost::asio::dispatch(strand_, [self] {
    ThreadMutexLock lock(self->mutex_);
    if (self->pendingSocket) {
      // Asio's own accept leaves the new socket inheritable: the listener
      // waits for a connection and takes it itself.
      self->acceptor.async_wait(tcp::acceptor::wait_read,
                                [self](const boost::system::error_code& result) { self->OnAcceptReady(result); });
    }
  });
}

void TcpListenConnection::OnAcceptReady(const boost::system::error_code& ready) {
  boost::system::error_code result = ready;
  if (!result) {
    bool again = false;
    {
      ThreadMutexLock lock(mutex_);
      if (listening_ && pendingSocket) {
        result = TcpTransportInternal::AcceptCloseOnExec(acceptor, endpoint.protocol(), *pendingSocket, again);
      }
    }
    if (again) {
      StartAccept();
      return;
    }
  }
  HandleAcceptGuarded(result);
}

void TcpListenConnection::HandleAcceptGuarded(const boost::system::error_code& result) {
  ExecuteGuarded(
      [&] {
        bool acceptNext = false;
        std::shared_ptr<TcpConnectionBase> connection = HandleAccept(result, acceptNext);
        if (acceptNext) {
          StartAccept();
        }
        if (connection) {
          connectionCallback_.Call(connection);
        }
      },
      [this, result](const std::string&) { ORVIK_LOG_INFO(*this, "OnAccept failed: " << result); },
      ExceptionDetails::Level::Detailed);
}

std::shared_ptr<TcpConnectionBase> TcpListenConnection::HandleAccept(const boost::system::error_code& result,
                                                                     bool& acceptNext) {
  ThreadMutexLock lock(mutex_);
  if (!listening_) {
    if (!result && pendingSocket) {
      // Accepted after the stop: not handed to anyone.
      boost::system::error_code ignored;
      pendingSocket->shutdown(tcp::socket::shutdown_both, ignored);
      pendingSocket->close(ignored);
      pendingSocket.reset();
    }
    return nullptr;
  }
  if (result) {
    PauseThenAcceptLocked(result);
    return nullptr;
  }
  std::shared_ptr<TcpConnectionBase> connection;
  try {
    connection = connectionFactory_(std::move(pendingSocket), messageFactory_);
  } catch (...) {
    // The socket went with the factory's argument: closed and freed.
    ORVIK_LOG_ERROR(*this, "Failed to initialize accepted connection: " << CurrentExceptionToString(
                               "", ExceptionDetails::Level::Detailed));
  }
  pendingSocket.reset();
  acceptNext = true;
  return connection;
}

void TcpListenConnection::PauseThenAcceptLocked(const boost::system::error_code& failure) {
  ++unreportedFailures_;
  const auto now = std::chrono::steady_clock::now();
  if (!lastFailureReport || now - *lastFailureReport >= kAcceptFailureReportInterval) {
    if (unreportedFailures_ == 1) {
      ORVIK_LOG_ERROR(*this, "Failed to accept a new connection: " << failure);
    } else {
      ORVIK_LOG_ERROR(*this, "Failed to accept a new connection: " << failure << " (" << unreportedFailures_
                                                                   << " failed accepts since the last report)");
    }
    lastFailureReport = now;
    unreportedFailures_ = 0;
  }
  ORVIK_LOG_DEBUG(*this, "Accept failed (" << failure << "); next accept in " << kAcceptRetryPause.count() << " ms");
  acceptPause.expires_after(kAcceptRetryPause);
  std::shared_ptr<TcpListenConnection> self = shared_from_this();
  acceptPause.async_wait(boost::asio::bind_executor(strand_, [self](const boost::system::error_code& error) {
    if (error) {
      return;  // cancelled by Stop
    }
    bool listening = false;
    {
      ThreadMutexLock lock(self->mutex_);
      listening = self->listening_;
    }
    if (listening) {
      self->StartAccept();
    }
  }));
}

void TcpListenConnection::Stop() {
  ThreadMutexLock lock(mutex_);
  if (!listening_) {
    return;
  }
  boost::system::error_code ignored;
  acceptPause.cancel();
  if (acceptor.is_open()) {
    acceptor.cancel(ignored);
    acceptor.close(ignored);
  }
  listening_ = false;
  ORVIK_LOG_DEBUG(*this, "Stopped listening on " << endpoint);
}

void TcpListenConnection::AsyncStop(std::function<void()> done) {
  std::shared_ptr<TcpListenConnection> self = shared_from_this();
  boost::asio::dispatch(strand_, [self, done = std::move(done)] {
    ScopedAction notify(done);
    self->Stop();
  });
}

#include "Actors/TcpTransport/TcpConnectionCommon.h"

#include <sstream>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>

#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Crypto/TLSContext.h"
#include "DevSupport/DebugPointManager.h"

using boost::asio::ip::tcp;
using std::placeholders::_1;
using std::placeholders::_2;

namespace {

// The connection layer writes its lines through the root logger.
const Logger& Root() { return LoggingSystem::Instance(); }

boost::asio::io_context* IoContextOf(tcp::socket& socket) {
  return &static_cast<boost::asio::io_context&>(
      boost::asio::query(socket.get_executor(), boost::asio::execution::context));
}

RemoteTcpEndpoint PeerOf(const tcp::socket& socket) {
  const tcp::endpoint peer = socket.remote_endpoint();
  return RemoteTcpEndpoint{FormatEndpoint(peer), peer};
}

constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
constexpr std::chrono::milliseconds kDefaultInactivityTimeout{1800000};

}  // namespace

TcpConnectionCommon::TcpConnectionCommon(boost::asio::io_context* ioContext,
                                         const RemoteTcpEndpoint& remote,
                                         const TcpMessageFactory& factory,
                                         std::shared_ptr<TLSContext> tlsContext,
                                         std::shared_ptr<TcpTransportConfig> config)
    : ioContext(ioContext),
      messageFactory(factory),
      tlsContext(std::move(tlsContext)),
      socket(std::make_unique<tcp::socket>(*ioContext)),
      remote(remote),
      config(std::move(config)),
      connectTimer(*ioContext),
      inactivityTimer(*ioContext),
      strand(*ioContext) {}

TcpConnectionCommon::TcpConnectionCommon(std::unique_ptr<tcp::socket> acceptedSocket,
                                         const TcpMessageFactory& factory)
    : ioContext(IoContextOf(*acceptedSocket)),
      messageFactory(factory),
      remote(PeerOf(*acceptedSocket)),
      localEndpoint(acceptedSocket->local_endpoint()),
      direction(TcpConnectionDirection::Incoming),
      connectTimer(*ioContext),
      inactivityTimer(*ioContext),
      strand(*ioContext) {
  acceptedSocket->set_option(tcp::no_delay(true));
  socket = std::move(acceptedSocket);
  state = TcpConnectionState::Connected;
}

TcpConnectionCommon::~TcpConnectionCommon() {
  incomingMessage.reset();
  outgoingMessage.reset();
  connectTimer.cancel();
  inactivityTimer.cancel();
}

void TcpConnectionCommon::SetCallbacks(TcpConnectionCallbacks&& record) {
  callbacks.onConnected.Set(record.onConnected.Take());
  callbacks.onDisconnected.Set(record.onDisconnected.Take());
  callbacks.onMessageReceived.Set(record.onMessageReceived.Take());
  callbacks.onMessageSent.Set(record.onMessageSent.Take());
}

// -- Outgoing connect ----------------------------------------------------------

void TcpConnectionCommon::Connect(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (state != TcpConnectionState::Idle) {
    return;
  }
  direction = TcpConnectionDirection::Outgoing;
  state = TcpConnectionState::Connecting;
  if (!timeout) {
    timeout = config ? std::chrono::milliseconds(config->connectTimeoutMs.load())
                     : kDefaultConnectTimeout;
  }
  BeginConnect(*timeout);
}

void TcpConnectionCommon::BeginConnect(std::chrono::milliseconds timeout) {
  try {
    ORVIK_LOG_DEBUG(Root(), "Connecting to " << remote.name << " ...");
    connectTimer.expires_after(timeout);
    connectTimer.async_wait(std::bind(&TcpConnectionCommon::OnConnectTimer, GetSharedPtr(), _1));
    AsyncConnect();
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(Root(), "Failed to connect to " << remote.name << ": " << e.what());
    state = TcpConnectionState::Idle;
    connectTimer.cancel();
  }
}

void TcpConnectionCommon::AsyncConnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  socket->async_connect(remote.endpoint,
                        std::bind(&TcpConnectionCommon::OnTcpConnect, GetSharedPtr(), _1));
}

void TcpConnectionCommon::OnTcpConnect(const boost::system::error_code& result) {
  ORVIK_LOG_TRACE(Root(), "OnTcpConnect " << remote.name << "...");
  ExecuteGuarded(
      [&] {
        if (result) {
          ORVIK_LOG_DEBUG(Root(), "TCP Connection failed for " << Describe() << ": " << result.message());
          Disconnect();
          return;
        }
        std::unique_lock<std::recursive_mutex> lock(mutex);
        if (!tlsContext) {
          lock.unlock();
          if (!OnConnectionEstablished()) {
            Disconnect();
          }
          return;
        }
        if (direction == TcpConnectionDirection::Outgoing && state == TcpConnectionState::Connecting) {
          StartTlsClientHandshake();
        }
      },
      [this](const std::string&) { Disconnect(); }, ExceptionDetails::Level::Detailed);
}

void TcpConnectionCommon::StartTlsClientHandshake() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  ORVIK_LOG_TRACE(Root(), "Doing SSL handshake " << remote.name << "...");
  auto stream = std::make_unique<TlsStream>(*socket, tlsContext->Context());
  tlsContext->ApplySessionHandlers(stream->native_handle());
  tlsStream = std::move(stream);
  // The connect timer keeps running: it bounds the handshake as well.
  tlsStream->async_handshake(boost::asio::ssl::stream_base::client,
                             std::bind(&TcpConnectionCommon::OnTLSClientHandshake, GetSharedPtr(), _1));
}

TcpConnectionInfo TcpConnectionCommon::CurrentInfo() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  TcpConnectionInfo info;
  info.direction = direction;
  info.state = state;
  info.localEndpoint = localEndpoint;
  info.remote = remote;
  info.bytesSent = bytesSent;
  info.bytesReceived = bytesReceived;
  info.messagesSent = messagesSent;
  info.messagesReceived = messagesReceived;
  return info;
}

bool TcpConnectionCommon::OnConnectionEstablished() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (state != TcpConnectionState::Connecting) {
      return false;
    }
    connectTimer.cancel();
    socket->set_option(tcp::no_delay(true));
    state = TcpConnectionState::Connected;
    localEndpoint = socket->local_endpoint();
    ORVIK_LOG_DEBUG(Root(), "New connection " << Describe() << " established.");
    SetUpHandlers();
  }
  RestartInactivityTimer();
  callbacks.onConnected.Call(this);
  return true;
}

void TcpConnectionCommon::OnConnectTimer(const boost::system::error_code& result) {
  if (result) {
    return;  // cancelled
  }
  if (CheckConnectTimeout()) {
    Disconnect();
  }
}

bool TcpConnectionCommon::CheckConnectTimeout() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // A wait that completed just as a new Connect re-armed the timer must not
  // end the new attempt.
  if (state != TcpConnectionState::Connecting ||
      connectTimer.expiry() > boost::asio::steady_timer::clock_type::now()) {
    return false;
  }
  ORVIK_LOG_DEBUG(Root(), "Failed to connect to " << remote.name << ": timeout");
  return true;
}

// -- Accepted connection -------------------------------------------------------

void TcpConnectionCommon::Start(const std::shared_ptr<TcpTransportConfig>& newConfig,
                                const std::shared_ptr<TLSContext>& newTlsContext) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    config = newConfig;
    tlsContext = newTlsContext;
  }
  RestartInactivityTimer();
  if (!newTlsContext) {
    callbacks.onConnected.Call(this);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (direction == TcpConnectionDirection::Incoming && state == TcpConnectionState::Connected) {
    StartTlsServerHandshake();
  }
}

void TcpConnectionCommon::StartTlsServerHandshake() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto stream = std::make_unique<TlsStream>(*socket, tlsContext->Context());
  tlsContext->ApplySessionHandlers(stream->native_handle());
  tlsStream = std::move(stream);
  tlsStream->async_handshake(boost::asio::ssl::stream_base::server,
                             std::bind(&TcpConnectionCommon::OnTLSServerHandshake, GetSharedPtr(), _1));
}

// -- Message flow --------------------------------------------------------------

void TcpConnectionCommon::StartReading() {
  ORVIK_LOG_TRACE(Root(), "StartReading " << remote.name << " ...");
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (state == TcpConnectionState::Connected) {
    SetUpHandlers();
    ReadNextMessage();
    // An accepted connection gets its send handler only here: a message
    // handed over before (by an owner that sends from its connected
    // callback) waits for it and goes out now.
    if (outgoingMessage && !writeInFlight) {
      std::shared_ptr<TcpConnectionCommon> self = GetSharedPtr();
      boost::asio::dispatch(strand, [self] { self->WriteCurrentMessage(); });
    }
  }
}

void TcpConnectionCommon::SetUpHandlers() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (sendHandler) {
    return;
  }
  sendHandler = std::bind(&TcpConnectionCommon::EndSendMessageGuarded, GetSharedPtr(), _1, _2);
  SetUpReadHandlers();
}

void TcpConnectionCommon::ResetHandlers() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  sendHandler = nullptr;
  ResetReadHandlers();
}

void TcpConnectionCommon::ReadNextMessage() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!IsConnected()) {
    return;
  }
  if (!incomingMessage) {
    incomingMessage = messageFactory.CreateMessage();
  }
  BeginMessageHeaderRead();
}

void TcpConnectionCommon::EndMessageRead(bool ok, std::size_t bytes) {
  if (!ok) {
    Disconnect();
    return;
  }
  std::unique_ptr<TcpMessage> message;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ++messagesReceived;
    bytesReceived += bytes;
    message = std::move(incomingMessage);
    ReadNextMessage();
  }
  callbacks.onMessageReceived.Call(this, message);
}

void TcpConnectionCommon::DropIncomingMessage() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  incomingMessage.reset();
}

void TcpConnectionCommon::ReportReceiveFailure(const boost::system::error_code& result,
                                               std::optional<std::size_t> expected,
                                               std::optional<std::size_t> actual) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const TcpConnectionState now = state;
    if (now != TcpConnectionState::Idle && now != TcpConnectionState::Disconnected) {
      if (result) {
        ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed on receive: ("
                                              << result.value() << ") " << result.message());
      } else {
        ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed on receive: ("
                                              << result.value() << ") expected = "
                                              << expected.value_or(0)
                                              << ", actual = " << actual.value_or(0));
      }
    }
  }
  DropIncomingMessage();
}

// -- Sending -------------------------------------------------------------------

void TcpConnectionCommon::SendMessage(std::unique_ptr<TcpMessage> message) {
  if (!PostSend(message)) {
    Disconnect();
  }
}

bool TcpConnectionCommon::PostSend(std::unique_ptr<TcpMessage>& message) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!IsConnected()) {
    callbacks.onMessageSent.Call(this, message);
    return false;
  }
  if (outgoingMessage) {
    // The owners hand over one message at a time; a second one is handed
    // back rather than dropped or swapped under a write in flight.
    callbacks.onMessageSent.Call(this, message);
    return true;
  }
  try {
    outgoingMessage = std::move(message);
    std::shared_ptr<TcpConnectionCommon> self = GetSharedPtr();
    boost::asio::dispatch(strand, [self] { self->WriteCurrentMessage(); });
    return true;
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed on send: " << e.what());
    return false;
  }
}

void TcpConnectionCommon::WriteCurrentMessage() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // A hand-over and StartReading may both have queued this step for the
  // same message: the second must not write it again.
  if (!outgoingMessage || !sendHandler || writeInFlight) {
    return;
  }
  writeInFlight = true;
  TcpMessage& message = *outgoingMessage;
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(3);
  const MemRange header = message.GetHeaderBuffer();
  buffers.emplace_back(header.Data(), header.Size());
  if (message.optionalHeaderLength != 0) {
    buffers.emplace_back(message.optionalHeader ? message.optionalHeader->Data() : nullptr,
                         message.optionalHeaderLength);
  }
  buffers.emplace_back(message.body ? message.body->Data() : nullptr, message.bodyLength);
  // The completion goes through the strand, like every other send step.
  Handler wrapped = [strandPtr = &strand, handler = sendHandler](
                        const boost::system::error_code& result, std::size_t bytes) {
    boost::asio::dispatch(*strandPtr, [handler, result, bytes] { handler(result, bytes); });
  };
  AsyncWrite(buffers, std::move(wrapped));
}

void TcpConnectionCommon::EndSendMessageGuarded(const boost::system::error_code& result,
                                                std::size_t bytes) noexcept {
  ExecuteGuarded(
      [&] {
        if (EndSendMessage(result, bytes)) {
          std::unique_ptr<TcpMessage> none;
          callbacks.onMessageSent.Call(this, none);
        } else {
          ORVIK_LOG_DEBUG(Root(), Describe() << "EndSendMessage failed");
          Disconnect();
        }
      },
      [this](const std::string& text) {
        ExecuteSafe([&] { ORVIK_LOG_DEBUG(Root(), Describe() << "Error while sending " << text); });
        Disconnect();
      },
      ExceptionDetails::Level::Detailed);
}

bool TcpConnectionCommon::EndSendMessage(const boost::system::error_code& result, std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  writeInFlight = false;
  if (!IsConnected()) {
    outgoingMessage.reset();
  }
  if (result) {
    ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed on send: " << result.message());
    return false;
  }
  if (!IsConnected() || !outgoingMessage) {
    return false;
  }
  const std::size_t expected = outgoingMessage->GetHeaderLength() + outgoingMessage->bodyLength;
  if (bytes != expected) {
    ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed on send: expected = " << expected
                                          << ", actual = " << bytes);
    return false;
  }
  outgoingMessage.reset();
  ++messagesSent;
  bytesSent += bytes;
  ORVIK_LOG_TRACE(Root(), Describe() << " message sent, bytes: " << bytes);
  return true;
}

// -- Inactivity ----------------------------------------------------------------

std::chrono::milliseconds TcpConnectionCommon::InactivityTimeout() const {
  return config ? std::chrono::milliseconds(config->inactivityTimeoutMs.load())
                : kDefaultInactivityTimeout;
}

void TcpConnectionCommon::RestartInactivityTimer() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  inactivityTimer.expires_after(InactivityTimeout());
  inactivityTimer.async_wait(std::bind(&TcpConnectionCommon::OnInactivityTimer, GetSharedPtr(), _1));
}

void TcpConnectionCommon::OnInactivityTimer(const boost::system::error_code& result) {
  if (result) {
    return;  // cancelled or re-armed
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Re-armed after this wait had already completed: not inactive.
    if (inactivityTimer.expiry() > boost::asio::steady_timer::clock_type::now()) {
      return;
    }
  }
  Disconnect();
  ORVIK_LOG_TRACE(Root(), "Connection " << Describe() << " disconnected due to inactivity");
}

// -- Disconnect and close ------------------------------------------------------

void TcpConnectionCommon::Disconnect() { DisconnectInternal(); }

void TcpConnectionCommon::DisconnectInternal() {
  // The handlers that TearDown resets may hold the last owning pointers; keep
  // the connection alive until this call is done (nothing to keep while the
  // destructor runs).
  const std::shared_ptr<TcpConnectionCommon> keepAlive = weak_from_this().lock();
  ExecuteGuarded(
      [&] {
        std::unique_ptr<TcpMessage> unsent;
        bool tornDown = false;
        {
          std::lock_guard<std::recursive_mutex> lock(mutex);
          tornDown = TearDown(unsent);
        }
        if (unsent) {
          callbacks.onMessageSent.Call(this, unsent);
        }
        if (tornDown) {
          callbacks.onDisconnected.Call(this);
        }
      },
      [](const std::string& text) {
        ExecuteSafe([&] { ORVIK_LOG_ERROR(Root(), "Disconnect failed, reason: " << text); });
      },
      ExceptionDetails::Level::Detailed);
}

bool TcpConnectionCommon::TearDown(std::unique_ptr<TcpMessage>& unsent) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const TcpConnectionState now = state;
  if (now == TcpConnectionState::Idle || now == TcpConnectionState::Disconnected) {
    return false;
  }
  if (writeInFlight) {
    // The write still reads the message: hand back a copy.
    if (outgoingMessage) {
      unsent = outgoingMessage->Clone();
    }
  } else {
    unsent = std::move(outgoingMessage);
  }
  connectTimer.cancel();
  inactivityTimer.cancel();
  state = TcpConnectionState::Disconnected;
  try {
    if (beingDestroyed) {
      Close();
    } else {
      AsyncClose();
    }
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed to close: " << e.what());
  }
  ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " closed.");
  ResetHandlers();
  return true;
}

void TcpConnectionCommon::Close() {
  ORVIK_DEBUG_POINT("TcpConnection.Close");
  std::lock_guard<std::recursive_mutex> lock(mutex);
  ORVIK_LOG_DEBUG(Root(), "Closing socket " << Describe());
  if (socket) {
    boost::system::error_code error;
    socket->shutdown(tcp::socket::shutdown_both, error);
    if (error && error != boost::asio::error::not_connected) {
      ORVIK_LOG_INFO(Root(), "Unexpected error when closing " << Describe() << ": code = "
                                                              << error.category().name() << ':'
                                                              << error.value()
                                                              << ", message = " << error.message());
    }
    socket->close(error);
  }
  ORVIK_LOG_DEBUG(Root(), "Closed socket " << Describe());
  state = TcpConnectionState::Idle;
}

void TcpConnectionCommon::AsyncClose() {
  std::shared_ptr<TcpConnectionCommon> self = GetSharedPtr();
  boost::asio::dispatch(strand, [self] {
    ExecuteGuarded([&] { self->Close(); },
                   [](const std::string& text) {
                     ExecuteSafe([&] {
                       ORVIK_LOG_ERROR(Root(), "Failed to async close connection: " << text);
                     });
                   },
                   ExceptionDetails::Level::Detailed);
  });
}

// -- Queries -------------------------------------------------------------------

bool TcpConnectionCommon::IsConnected() const { return state == TcpConnectionState::Connected; }

TcpConnectionState TcpConnectionCommon::GetState() const { return state; }

TcpConnectionDirection TcpConnectionCommon::GetDirection() const { return direction; }

const std::string& TcpConnectionCommon::GetName() const { return remote.name; }

const RemoteTcpEndpoint& TcpConnectionCommon::GetRemoteEndpoint() const { return remote; }

std::string TcpConnectionCommon::Describe() const {
  const TcpConnectionInfo info = GetConnectionInfo();
  std::ostringstream text;
  const bool unknownLocal = info.localEndpoint.address().is_v4() &&
                            info.localEndpoint.address().to_v4().is_unspecified() &&
                            info.localEndpoint.port() == 0;
  if (!unknownLocal) {
    text << info.localEndpoint;
  }
  switch (info.direction) {
    case TcpConnectionDirection::Outgoing:
      text << " -> ";
      break;
    case TcpConnectionDirection::Incoming:
      text << " <- ";
      break;
    default:
      text << " ? ";
      break;
  }
  text << info.remote.name;
  return text.str();
}

// -- Socket hand-over ----------------------------------------------------------

std::unique_ptr<tcp::socket> TcpConnectionCommon::ReleaseSocket() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (state != TcpConnectionState::Connected) {
    return nullptr;
  }
  ResetHandlers();
  state = TcpConnectionState::Idle;
  // Pending timer waits would keep a connection without socket alive.
  connectTimer.cancel();
  inactivityTimer.cancel();
  tlsStream.reset();
  return std::move(socket);
}

bool TcpConnectionCommon::AdoptSocket(std::unique_ptr<tcp::socket>&& newSocket) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (state == TcpConnectionState::Connected) {
    return false;
  }
  tlsStream.reset();
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  socket = std::move(newSocket);
  return true;
}

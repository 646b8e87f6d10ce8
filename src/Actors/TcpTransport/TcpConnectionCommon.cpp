#include "Actors/TcpTransport/TcpConnectionCommon.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Actors/TcpTransport/Internal/CloseOnExecSockets.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Crypto/TLSContext.h"
#include "DevSupport/DebugPointManager.h"

using boost::asio::ip::tcp;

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
constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};
constexpr std::chrono::milliseconds kDefaultFirstFrameTimeout{60000};

}  // namespace

TcpConnectionCommon::TcpConnectionCommon(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                                         const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                                         std::shared_ptr<TcpTransportConfig> config, InfoWithoutSocket info)
    : ioContext_(ioContext),
      messageFactory_(factory),
      remote_(remote),
      infoWithoutSocket_(info),
      tlsContext_(std::move(tlsContext)),
      socket_(std::make_unique<tcp::socket>(*ioContext)),
      config_(std::move(config)),
      connectTimer_(*ioContext),
      inactivityTimer_(*ioContext),
      strand_(*ioContext) {}

TcpConnectionCommon::TcpConnectionCommon(std::unique_ptr<tcp::socket> acceptedSocket,
                                         const TcpMessageFactory& factory, InfoWithoutSocket info)
    : ioContext_(IoContextOf(*acceptedSocket)),
      messageFactory_(factory),
      remote_(PeerOf(*acceptedSocket)),
      infoWithoutSocket_(info),
      localEndpoint_(acceptedSocket->local_endpoint()),
      direction_(TcpConnectionDirection::Incoming),
      connectTimer_(*ioContext_),
      inactivityTimer_(*ioContext_),
      strand_(*ioContext_) {
  acceptedSocket->set_option(tcp::no_delay(true));
  ThreadMutexLock lock(mutex_);
  socket_ = std::move(acceptedSocket);
  state_ = TcpConnectionState::Connected;
}

TcpConnectionCommon::~TcpConnectionCommon() {
  ThreadMutexLock lock(mutex_);
  incomingMessage_.reset();
  outgoing_.clear();
  connectTimer_.cancel();
  CancelInactivityTimerLocked();
}

void TcpConnectionCommon::SetCallbacks(TcpConnectionCallbacks&& record) {
  callbacks_.onConnected.Set(record.onConnected.Take());
  callbacks_.onDisconnected.Set(record.onDisconnected.Take());
  callbacks_.onMessageReceived.Set(record.onMessageReceived.Take());
  callbacks_.onMessageSent.Set(record.onMessageSent.Take());
}

std::shared_ptr<TcpTransportConfig> TcpConnectionCommon::Config() const {
  ThreadMutexLock lock(mutex_);
  return config_;
}

// -- Outgoing connect ----------------------------------------------------------

void TcpConnectionCommon::Connect(std::optional<std::chrono::milliseconds> timeout) {
  {
    ThreadMutexLock lock(mutex_);
    if (state_ != TcpConnectionState::Idle) {
      return;
    }
    direction_ = TcpConnectionDirection::Outgoing;
    state_ = TcpConnectionState::Connecting;
    if (!timeout) {
      timeout = config_ ? std::chrono::milliseconds(config_->connectTimeoutMs.load()) : kDefaultConnectTimeout;
    }
  }
  BeginConnect(*timeout);
}

void TcpConnectionCommon::BeginConnect(std::chrono::milliseconds timeout) {
  try {
    ORVIK_LOG_DEBUG(Root(), "Connecting to " << remote_.name << " ...");
    {
      ThreadMutexLock lock(mutex_);
      connectTimer_.expires_after(timeout);
      connectTimer_.async_wait(
          [self = shared_from_this()](const boost::system::error_code& result) { self->OnConnectTimer(result); });
    }
    StartTcpConnect();
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(Root(), "Failed to connect to " << remote_.name << ": " << e.what());
    ThreadMutexLock lock(mutex_);
    state_ = TcpConnectionState::Idle;
    connectTimer_.cancel();
  }
}

void TcpConnectionCommon::StartTcpConnect() {
  ThreadMutexLock lock(mutex_);
  OpenForConnectLocked(remote_.endpoint.protocol());
  socket_->async_connect(remote_.endpoint, [self = shared_from_this()](const boost::system::error_code& result) {
    self->OnTcpConnect(result);
  });
}

void TcpConnectionCommon::OpenForConnectLocked(const tcp& protocol) {
  // Opened here rather than by the connect, which would leave it
  // inheritable.
  if (socket_ && !socket_->is_open()) {
    TcpTransportInternal::OpenCloseOnExec(*socket_, protocol);
  }
}

void TcpConnectionCommon::TcpConnected() { OnTcpConnect(boost::system::error_code()); }

void TcpConnectionCommon::OnTcpConnect(const boost::system::error_code& result) {
  ORVIK_LOG_TRACE(Root(), "OnTcpConnect " << remote_.name << "...");
  ExecuteGuarded(
      [&] {
        if (result) {
          ORVIK_LOG_DEBUG(Root(), "TCP Connection failed for " << Describe() << ": " << result.message());
          if (result == boost::asio::error::connection_refused) {
            ThreadMutexLock lock(mutex_);
            connectRefusal_ = "The connection to " + remote_.name + " was refused: " + result.message();
          }
          Disconnect();
          return;
        }
        {
          ThreadMutexLock lock(mutex_);
          if (tlsContext_) {
            if (direction_ == TcpConnectionDirection::Outgoing && state_ == TcpConnectionState::Connecting) {
              StartTlsHandshakeLocked(Side::Client);
            }
            return;
          }
        }
        if (!SessionOpened(Side::Client)) {
          Disconnect();
        }
      },
      [this](const std::string&) { Disconnect(); }, ExceptionDetails::Level::Detailed);
}

void TcpConnectionCommon::StartTlsHandshakeLocked(Side side) {
  if (side == Side::Client) {
    ORVIK_LOG_TRACE(Root(), "Doing SSL handshake " << remote_.name << "...");
  }
  auto stream = std::make_unique<TlsStream>(*socket_, tlsContext_->Context());
  tlsContext_->ApplySessionHandlers(stream->native_handle());
  tlsStream_ = std::move(stream);
  // On the client the connect timer keeps running: it bounds the handshake
  // as well.
  tlsStream_->async_handshake(
      side == Side::Client ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server,
      [self = shared_from_this(), side](const boost::system::error_code& result) {
        self->OnTlsHandshake(side, result);
      });
}

TcpConnectionInfo TcpConnectionCommon::InfoLocked() const {
  TcpConnectionInfo info;
  if (!socket_ && infoWithoutSocket_ == InfoWithoutSocket::Empty) {
    return info;
  }
  info.direction = direction_;
  info.state = state_;
  info.localEndpoint = localEndpoint_;
  info.remote = remote_;
  info.bytesSent = bytesSent_;
  info.bytesReceived = bytesReceived_;
  info.messagesSent = messagesSent_;
  info.messagesReceived = messagesReceived_;
  return info;
}

bool TcpConnectionCommon::SessionOpened(Side side) {
  if (side == Side::Client) {
    ThreadMutexLock lock(mutex_);
    if (state_ != TcpConnectionState::Connecting) {
      return false;
    }
    connectTimer_.cancel();
    socket_->set_option(tcp::no_delay(true));
    state_ = TcpConnectionState::Connected;
    localEndpoint_ = socket_->local_endpoint();
    ORVIK_LOG_DEBUG(Root(), "New connection " << DescribeLocked() << " established.");
    OpenForFramesLocked();
    NoteActivityLocked();
  } else {
    ThreadMutexLock lock(mutex_);
    if (acceptBound_ == AcceptBound::Handshake) {
      acceptBound_ = AcceptBound::FirstFrame;
      ArmAcceptBoundLocked(firstFrameDeadline_);
    }
  }
  callbacks_.onConnected.Call(this);
  return true;
}

void TcpConnectionCommon::OnConnectTimer(const boost::system::error_code& result) {
  if (result) {
    return;  // cancelled
  }
  {
    ThreadMutexLock lock(mutex_);
    // A wait that completed just as a new Connect re-armed the timer must not
    // end the new attempt.
    if (state_ != TcpConnectionState::Connecting ||
        connectTimer_.expiry() > boost::asio::steady_timer::clock_type::now()) {
      return;
    }
    ORVIK_LOG_DEBUG(Root(), "Failed to connect to " << remote_.name << ": timeout");
  }
  Disconnect();
}

// -- Accepted connection -------------------------------------------------------

void TcpConnectionCommon::Start(const std::shared_ptr<TcpTransportConfig>& newConfig,
                                const std::shared_ptr<TLSContext>& newTlsContext) {
  {
    ThreadMutexLock lock(mutex_);
    config_ = newConfig;
    tlsContext_ = newTlsContext;
    NoteActivityLocked();
    if (direction_ == TcpConnectionDirection::Incoming && state_ == TcpConnectionState::Connected) {
      const auto now = std::chrono::steady_clock::now();
      firstFrameDeadline_ = now + (config_ ? std::chrono::milliseconds(config_->firstFrameTimeoutMs.load())
                                           : kDefaultFirstFrameTimeout);
      if (newTlsContext) {
        acceptBound_ = AcceptBound::Handshake;
        ArmAcceptBoundLocked(std::min(firstFrameDeadline_,
                                      now + (config_ ? std::chrono::milliseconds(config_->handshakeTimeoutMs.load())
                                                     : kDefaultHandshakeTimeout)));
      } else {
        acceptBound_ = AcceptBound::FirstFrame;
        ArmAcceptBoundLocked(firstFrameDeadline_);
      }
    }
  }
  if (!newTlsContext) {
    callbacks_.onConnected.Call(this);
    return;
  }
  ThreadMutexLock lock(mutex_);
  if (direction_ == TcpConnectionDirection::Incoming && state_ == TcpConnectionState::Connected) {
    StartTlsHandshakeLocked(Side::Server);
  }
}

void TcpConnectionCommon::ArmAcceptBoundLocked(std::chrono::steady_clock::time_point deadline) {
  connectTimer_.expires_at(deadline);
  connectTimer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& result) { self->OnAcceptBound(result); });
}

void TcpConnectionCommon::EndAcceptBoundLocked() {
  if (acceptBound_ != AcceptBound::None) {
    acceptBound_ = AcceptBound::None;
    connectTimer_.cancel();
  }
}

void TcpConnectionCommon::OnAcceptBound(const boost::system::error_code& result) {
  if (result) {
    return;  // cancelled or re-armed
  }
  {
    ThreadMutexLock lock(mutex_);
    // A wait that completed just as the bound moved on or ended.
    if (acceptBound_ == AcceptBound::None || connectTimer_.expiry() > boost::asio::steady_timer::clock_type::now()) {
      return;
    }
    ORVIK_LOG_DEBUG(Root(), "Connection "
                                << DescribeLocked() << " closed: "
                                << (acceptBound_ == AcceptBound::Handshake ? "no handshake" : "no complete frame")
                                << " in time");
    acceptBound_ = AcceptBound::None;
  }
  Disconnect();
}

// -- Message flow --------------------------------------------------------------

void TcpConnectionCommon::OpenForFramesLocked() {
  if (!selfWhileOpen_) {
    selfWhileOpen_ = shared_from_this();
  }
}

std::shared_ptr<TcpConnectionCommon> TcpConnectionCommon::CloseForFramesLocked() {
  // Handed to the caller, which lets go of it outside the lock: it may be
  // the last reference.
  return std::move(selfWhileOpen_);
}

void TcpConnectionCommon::StartReading() {
  ORVIK_LOG_TRACE(Root(), "StartReading " << remote_.name << " ...");
  bool flush = false;
  {
    ThreadMutexLock lock(mutex_);
    if (state_ != TcpConnectionState::Connected) {
      return;
    }
    OpenForFramesLocked();
    // An accepted connection opens for frames only here: a message handed
    // over before (by an owner that sends from its connected callback) waits
    // for it and goes out now.
    flush = !outgoing_.empty() && writing_ == 0;
  }
  ScheduleRead();
  if (flush) {
    Dispatch([self = shared_from_this()] { self->WriteNext(); });
  }
}

void TcpConnectionCommon::ScheduleRead() {
  {
    ThreadMutexLock lock(mutex_);
    if (state_ != TcpConnectionState::Connected) {
      return;
    }
    if (!incomingMessage_) {
      incomingMessage_ = messageFactory_.CreateMessage();
    }
  }
  Dispatch([self = shared_from_this()] { self->ReadOnStrand(); });
}

void TcpConnectionCommon::ReadOnStrand() {
  TcpMessage* message = nullptr;
  {
    ThreadMutexLock lock(mutex_);
    if (!selfWhileOpen_ || !incomingMessage_) {
      return;
    }
    message = incomingMessage_.get();
  }
  // The frame stays in place until the subclass ends its read.
  ReadFrame(*message);
}

void TcpConnectionCommon::ReceiveProgress(std::size_t bytes) {
  ThreadMutexLock lock(mutex_);
  bytesReceived_ += bytes;
  NoteActivityLocked();
}

void TcpConnectionCommon::FrameReceived(std::size_t bytes) {
  std::unique_ptr<TcpMessage> message;
  {
    ThreadMutexLock lock(mutex_);
    ++messagesReceived_;
    bytesReceived_ += bytes;
    message = std::move(incomingMessage_);
    EndAcceptBoundLocked();
  }
  ScheduleRead();
  callbacks_.onMessageReceived.Call(this, message);
}

TcpMessage* TcpConnectionCommon::NextFrame() {
  std::unique_ptr<TcpMessage> message;
  {
    ThreadMutexLock lock(mutex_);
    ++messagesReceived_;
    message = std::move(incomingMessage_);
    EndAcceptBoundLocked();
  }
  callbacks_.onMessageReceived.Call(this, message);
  ThreadMutexLock lock(mutex_);
  // The owner may have disconnected from its callback.
  if (state_ != TcpConnectionState::Connected || !selfWhileOpen_) {
    return nullptr;
  }
  if (!incomingMessage_) {
    incomingMessage_ = messageFactory_.CreateMessage();
  }
  return incomingMessage_.get();
}

void TcpConnectionCommon::DropIncomingMessage() {
  std::unique_ptr<TcpMessage> dropped;
  ThreadMutexLock lock(mutex_);
  dropped = std::move(incomingMessage_);
}

void TcpConnectionCommon::FrameFailed(const boost::system::error_code& result, std::optional<std::size_t> expected,
                                      std::optional<std::size_t> actual) {
  {
    ThreadMutexLock lock(mutex_);
    const TcpConnectionState now = state_;
    if (now != TcpConnectionState::Idle && now != TcpConnectionState::Disconnected) {
      if (result) {
        ORVIK_LOG_DEBUG(Root(), "Connection " << DescribeLocked() << " failed on receive: (" << result.value()
                                              << ") " << result.message());
      } else {
        ORVIK_LOG_DEBUG(Root(), "Connection " << DescribeLocked() << " failed on receive: (" << result.value()
                                              << ") expected = " << expected.value_or(0)
                                              << ", actual = " << actual.value_or(0));
      }
    }
  }
  FrameRefused();
}

void TcpConnectionCommon::FrameRefused() {
  DropIncomingMessage();
  Disconnect();
}

// -- Sending -------------------------------------------------------------------

void TcpConnectionCommon::SendMessages(std::vector<std::unique_ptr<TcpMessage>> messages) {
  if (messages.empty()) {
    return;
  }
  if (!QueueForWrite(messages)) {
    Disconnect();
  }
}

bool TcpConnectionCommon::JoinsFrames() const { return false; }

void TcpConnectionCommon::HandBack(std::vector<std::unique_ptr<TcpMessage>>& messages) {
  // The last first: an owner that puts each back at the front of its queue
  // keeps their order.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (*it) {
      callbacks_.onMessageSent.Call(this, *it);
    }
  }
  messages.clear();
}

bool TcpConnectionCommon::QueueForWrite(std::vector<std::unique_ptr<TcpMessage>>& messages) {
  bool connected = true;
  bool taken = false;
  {
    ThreadMutexLock lock(mutex_);
    connected = state_ == TcpConnectionState::Connected;
    if (connected && outgoing_.empty()) {
      outgoing_ = std::move(messages);
      written_ = 0;
      writing_ = 0;
      taken = true;
    }
  }
  if (!taken) {
    // Not connected, or the owner handed over a second batch although one is
    // in flight: handed back rather than dropped or swapped under a write.
    HandBack(messages);
    return connected;
  }
  try {
    Dispatch([self = shared_from_this()] { self->WriteNext(); });
    return true;
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed on send: " << e.what());
    return false;
  }
}

void TcpConnectionCommon::WriteNext() {
  std::vector<boost::asio::const_buffer> buffers;
  const bool joins = JoinsFrames();
  {
    ThreadMutexLock lock(mutex_);
    // A hand-over and StartReading may both have queued this step for the
    // same batch: the second must not write it again.
    if (written_ >= outgoing_.size() || !selfWhileOpen_ || writing_ != 0) {
      return;
    }
    // The frames stay in place while the write is in flight: a disconnect
    // hands back copies.
    writing_ = joins ? outgoing_.size() - written_ : 1;
    buffers.reserve(4 * writing_);
    for (std::size_t i = written_; i < written_ + writing_; ++i) {
      TcpMessage& message = *outgoing_[i];
      const MemRange header = message.GetHeaderBuffer();
      buffers.emplace_back(header.Data(), header.Size());
      if (message.optionalHeaderLength != 0) {
        buffers.emplace_back(message.optionalHeader ? message.optionalHeader->Data() : nullptr,
                             message.optionalHeaderLength);
      }
      if (message.bodyPieces.empty()) {
        buffers.emplace_back(message.body ? message.body->Data() : nullptr, message.bodyLength);
      }
      for (const MemRange& piece : message.bodyPieces) {
        buffers.emplace_back(piece.Data(), piece.Size());
      }
    }
  }
  // The completion goes through the strand, like every other send step.
  WriteFrame(buffers, [self = shared_from_this()](const boost::system::error_code& result, std::size_t bytes) {
    self->Dispatch([self, result, bytes] { self->OnWriteDone(result, bytes); });
  });
}

void TcpConnectionCommon::OnWriteDone(const boost::system::error_code& result, std::size_t bytes) noexcept {
  ExecuteGuarded(
      [&] {
        std::size_t sent = 0;
        bool more = false;
        {
          ThreadMutexLock lock(mutex_);
          sent = EndWriteLocked(result, bytes, more);
        }
        if (sent == 0) {
          ORVIK_LOG_DEBUG(Root(), Describe() << "EndSendMessage failed");
          Disconnect();
          return;
        }
        if (more) {
          WriteNext();
        }
        for (std::size_t i = 0; i < sent; ++i) {
          std::unique_ptr<TcpMessage> none;
          callbacks_.onMessageSent.Call(this, none);
        }
      },
      [this](const std::string& text) {
        ExecuteSafe([&] { ORVIK_LOG_DEBUG(Root(), Describe() << "Error while sending " << text); });
        Disconnect();
      },
      ExceptionDetails::Level::Detailed);
}

std::size_t TcpConnectionCommon::EndWriteLocked(const boost::system::error_code& result, std::size_t bytes,
                                                bool& more) {
  const std::size_t count = writing_;
  writing_ = 0;
  const bool connected = state_ == TcpConnectionState::Connected;
  if (!connected) {
    outgoing_.clear();
  }
  if (result) {
    ORVIK_LOG_DEBUG(Root(), "Connection " << DescribeLocked() << " failed on send: " << result.message());
    return 0;
  }
  if (!connected || count == 0 || written_ + count > outgoing_.size()) {
    return 0;
  }
  std::size_t expected = 0;
  for (std::size_t i = written_; i < written_ + count; ++i) {
    expected += outgoing_[i]->GetHeaderLength() + outgoing_[i]->bodyLength;
  }
  if (bytes != expected) {
    ORVIK_LOG_DEBUG(Root(), "Connection " << DescribeLocked() << " failed on send: expected = " << expected
                                          << ", actual = " << bytes);
    return 0;
  }
  for (std::size_t i = written_; i < written_ + count; ++i) {
    outgoing_[i].reset();
  }
  written_ += count;
  more = written_ < outgoing_.size();
  if (!more) {
    outgoing_.clear();
    written_ = 0;
  }
  messagesSent_ += count;
  bytesSent_ += bytes;
  ORVIK_LOG_TRACE(Root(), DescribeLocked() << " messages sent: " << count << ", bytes: " << bytes);
  return count;
}

// -- Inactivity ----------------------------------------------------------------

std::chrono::milliseconds TcpConnectionCommon::InactivityTimeoutLocked() const {
  return config_ ? std::chrono::milliseconds(config_->inactivityTimeoutMs.load()) : kDefaultInactivityTimeout;
}

void TcpConnectionCommon::NoteActivityLocked() {
  lastActivity_ = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::time_point deadline = lastActivity_ + InactivityTimeoutLocked();
  // Re-arming costs a system call; an armed wait that ends no later than the
  // new deadline checks the stamp instead. A shorter timeout set meanwhile
  // re-arms.
  if (inactivityWait_ != 0 && inactivityTimer_.expiry() <= deadline) {
    return;
  }
  ArmInactivityTimerLocked(deadline);
}

void TcpConnectionCommon::ArmInactivityTimerLocked(std::chrono::steady_clock::time_point deadline) {
  const uint64_t wait = ++inactivityWaits_;
  inactivityWait_ = wait;
  inactivityTimer_.expires_at(deadline);
  inactivityTimer_.async_wait([self = shared_from_this(), wait](const boost::system::error_code& result) {
    self->OnInactivityTimer(result, wait);
  });
}

void TcpConnectionCommon::CancelInactivityTimerLocked() {
  inactivityWait_ = 0;
  inactivityTimer_.cancel();
}

void TcpConnectionCommon::OnInactivityTimer(const boost::system::error_code& result, uint64_t wait) {
  if (result) {
    return;  // cancelled or re-armed
  }
  {
    ThreadMutexLock lock(mutex_);
    // Cancelled or re-armed after this wait had already ended.
    if (wait != inactivityWait_) {
      return;
    }
    const std::chrono::steady_clock::time_point deadline = lastActivity_ + InactivityTimeoutLocked();
    if (deadline > std::chrono::steady_clock::now()) {
      ArmInactivityTimerLocked(deadline);  // active since the wait began
      return;
    }
    inactivityWait_ = 0;
  }
  Disconnect();
  ORVIK_LOG_TRACE(Root(), "Connection " << Describe() << " disconnected due to inactivity");
}

// -- Disconnect and close ------------------------------------------------------

void TcpConnectionCommon::OnDisconnecting() {}

void TcpConnectionCommon::Disconnect() {
  OnDisconnecting();
  DisconnectInternal();
}

void TcpConnectionCommon::DisconnectOnDestruction() noexcept {
  ExecuteSafe([this] {
    {
      ThreadMutexLock lock(mutex_);
      beingDestroyed_ = true;
    }
    DisconnectInternal();
  });
}

void TcpConnectionCommon::DisconnectInternal() {
  // What TearDown releases may hold the last owning pointers; keep the
  // connection alive until this call is done (nothing to keep while the
  // destructor runs).
  const std::shared_ptr<TcpConnectionCommon> keepAlive = weak_from_this().lock();
  ExecuteGuarded(
      [&] {
        std::vector<std::unique_ptr<TcpMessage>> unsent;
        std::shared_ptr<TcpConnectionCommon> released;
        bool tornDown = false;
        bool closeNow = false;
        {
          ThreadMutexLock lock(mutex_);
          tornDown = TearDownLocked(unsent, closeNow, released);
        }
        if (tornDown) {
          try {
            if (closeNow) {
              CloseSocket();
            } else {
              CloseAsync();
            }
          } catch (const std::exception& e) {
            ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " failed to close: " << e.what());
          }
          ORVIK_LOG_DEBUG(Root(), "Connection " << Describe() << " closed.");
        }
        released.reset();
        HandBack(unsent);
        if (tornDown) {
          callbacks_.onDisconnected.Call(this);
        }
      },
      [](const std::string& text) {
        ExecuteSafe([&] { ORVIK_LOG_ERROR(Root(), "Disconnect failed, reason: " << text); });
      },
      ExceptionDetails::Level::Detailed);
}

bool TcpConnectionCommon::TearDownLocked(std::vector<std::unique_ptr<TcpMessage>>& unsent, bool& closeNow,
                                         std::shared_ptr<TcpConnectionCommon>& released) {
  const TcpConnectionState now = state_;
  if (now == TcpConnectionState::Idle || now == TcpConnectionState::Disconnected) {
    return false;
  }
  for (std::size_t i = written_; i < outgoing_.size(); ++i) {
    if (i < written_ + writing_) {
      // The write still reads the frame: hand back a copy.
      unsent.push_back(outgoing_[i]->Clone());
    } else {
      unsent.push_back(std::move(outgoing_[i]));
    }
  }
  if (writing_ == 0) {
    outgoing_.clear();
    written_ = 0;
  }
  connectTimer_.cancel();
  acceptBound_ = AcceptBound::None;
  CancelInactivityTimerLocked();
  state_ = TcpConnectionState::Disconnected;
  closeNow = beingDestroyed_;
  released = CloseForFramesLocked();
  return true;
}

void TcpConnectionCommon::CloseSession() { CloseSocket(); }

void TcpConnectionCommon::CloseSocket() {
  ORVIK_DEBUG_POINT("TcpConnection.Close");
  ThreadMutexLock lock(mutex_);
  ORVIK_LOG_DEBUG(Root(), "Closing socket " << DescribeLocked());
  if (socket_) {
    boost::system::error_code error;
    socket_->shutdown(tcp::socket::shutdown_both, error);
    if (error && error != boost::asio::error::not_connected) {
      ORVIK_LOG_INFO(Root(), "Unexpected error when closing " << DescribeLocked()
                                                              << ": code = " << error.category().name() << ':'
                                                              << error.value() << ", message = " << error.message());
    }
    socket_->close(error);
  }
  ORVIK_LOG_DEBUG(Root(), "Closed socket " << DescribeLocked());
  state_ = TcpConnectionState::Idle;
}

void TcpConnectionCommon::CloseAsync() {
  Dispatch([self = shared_from_this()] {
    ExecuteGuarded([&] { self->CloseSession(); },
                   [](const std::string& text) {
                     ExecuteSafe([&] { ORVIK_LOG_ERROR(Root(), "Failed to async close connection: " << text); });
                   },
                   ExceptionDetails::Level::Detailed);
  });
}

// -- Queries -------------------------------------------------------------------

bool TcpConnectionCommon::IsConnected() const { return state_ == TcpConnectionState::Connected; }

TcpConnectionState TcpConnectionCommon::GetState() const { return state_; }

TcpConnectionDirection TcpConnectionCommon::GetDirection() const { return direction_; }

const std::string& TcpConnectionCommon::GetName() const { return remote_.name; }

const RemoteTcpEndpoint& TcpConnectionCommon::GetRemoteEndpoint() const { return remote_; }

TcpConnectionInfo TcpConnectionCommon::GetConnectionInfo() const {
  ThreadMutexLock lock(mutex_);
  return InfoLocked();
}

std::string TcpConnectionCommon::GetRefusal() const {
  ThreadMutexLock lock(mutex_);
  return refusal_;
}

std::string TcpConnectionCommon::GetConnectRefusal() const {
  ThreadMutexLock lock(mutex_);
  return connectRefusal_;
}

void TcpConnectionCommon::NoteClientHandshakeFailure(const boost::system::error_code& result) {
  // What the TLS layer decided (a refused certificate, a peer that speaks no
  // TLS, an alert) meets every later attempt again: the callers learn it
  // now, not at their deadline. A failure of the stream itself (a reset, a
  // peer that closed in the middle of the handshake as a stopping hub does,
  // our own cancel at the connect time-out) may pass, as the reconnect cycle
  // rides it out.
  const bool tlsVerdict = result.category() == boost::asio::error::get_ssl_category();
  if (!result || !tlsVerdict) {
    return;
  }
  const bool certificate =
      result.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(result.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
  ThreadMutexLock lock(mutex_);
  refusal_ = certificate ? "The certificate of " + remote_.name + " was refused: " + result.message()
                         : "The TLS handshake with " + remote_.name + " failed: " + result.message();
}

std::string TcpConnectionCommon::Describe() const {
  ThreadMutexLock lock(mutex_);
  return DescribeLocked();
}

std::string TcpConnectionCommon::DescribeLocked() const {
  const TcpConnectionInfo info = InfoLocked();
  std::ostringstream text;
  const bool unknownLocal = info.localEndpoint.address().is_v4() &&
                            info.localEndpoint.address().to_v4().is_unspecified() && info.localEndpoint.port() == 0;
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
  std::shared_ptr<TcpConnectionCommon> released;
  std::unique_ptr<tcp::socket> socket;
  {
    ThreadMutexLock lock(mutex_);
    if (state_ != TcpConnectionState::Connected) {
      return nullptr;
    }
    released = CloseForFramesLocked();
    state_ = TcpConnectionState::Idle;
    // Pending timer waits would keep a connection without socket alive.
    connectTimer_.cancel();
    CancelInactivityTimerLocked();
    tlsStream_.reset();
    socket = std::move(socket_);
  }
  return socket;
}

bool TcpConnectionCommon::AdoptSocket(std::unique_ptr<tcp::socket>&& newSocket) {
  ThreadMutexLock lock(mutex_);
  if (state_ == TcpConnectionState::Connected) {
    return false;
  }
  tlsStream_.reset();
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  socket_ = std::move(newSocket);
  return true;
}

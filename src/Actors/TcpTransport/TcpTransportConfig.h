// The settings one TCP transport shares with its hosts and connections.
#pragma once

#include <atomic>
#include <cstdint>

/// Connection time-outs and the compression flag, held through a shared
/// pointer by a transport and everything it creates. Every field is an atomic:
/// the transport may change a time-out on any thread while connections read it
/// on the I/O threads, each time they arm the matching timer.
struct TcpTransportConfig {
  /// Bound of an outgoing connect (TLS handshake included) when Connect is
  /// given no time-out of its own.
  std::atomic<int64_t> connectTimeoutMs{10000};
  /// A connection that receives nothing for this long is closed.
  std::atomic<int64_t> inactivityTimeoutMs{1800000};
  /// An accepted connection whose TLS handshake (and WebSocket upgrade) has
  /// not ended this long after the accept is closed: a peer that sends half
  /// a hello holds nothing for long.
  std::atomic<int64_t> handshakeTimeoutMs{10000};
  /// An accepted connection that has not delivered its first complete frame
  /// this long after the accept is closed: a peer that connects and sends
  /// nothing, or half a frame, holds nothing for long.
  std::atomic<int64_t> firstFrameTimeoutMs{60000};
  /// What the transport reports as its compression state when it has no
  /// message compressor.
  std::atomic<bool> compressionEnabled{false};
};

// LZ4 compression of the bodies of actor frames, with its byte counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class BufferCompressor;
class TcpActorMessage;

/// Compresses outgoing frame bodies (when enabled) and decompresses incoming
/// ones (always), counting the bytes. One compressor is shared by every host
/// of a transport and used from actor threads and I/O threads at once: it
/// keeps no state between calls besides its atomic counters.
class TcpMessageCompressor {
 public:
  /// An LZ4 block compressor with acceleration 1; `enabled` switches the
  /// compression of outgoing bodies.
  explicit TcpMessageCompressor(bool enabled);
  ~TcpMessageCompressor();
  TcpMessageCompressor(const TcpMessageCompressor&) = delete;
  TcpMessageCompressor& operator=(const TcpMessageCompressor&) = delete;

  bool IsEnabled() const { return enabled_; }

  /// When enabled, replaces the body by its LZ4 form when that is shorter
  /// (setting uncompressedBodyLength); a body that does not shrink stays as
  /// it is. Call before WriteHeader. Throws std::bad_alloc.
  void CompressBody(TcpActorMessage& message);

  /// For a received frame whose record 3 announces a compressed body:
  /// replaces the body by its decompressed form of exactly the announced
  /// length and clears uncompressedBodyLength. False, and the frame left as
  /// it came, when the body does not decompress to that length (the frame
  /// must be refused). True without change for an uncompressed body.
  bool DecompressBody(TcpActorMessage& message);

  // Wire length of incoming bodies that were decompressed.
  std::atomic<uint64_t> compressedBytesIn{0};
  // Wire length of outgoing bodies that were sent compressed.
  std::atomic<uint64_t> compressedBytesOut{0};
  // Decompressed length of incoming bodies that were decompressed.
  std::atomic<uint64_t> uncompressedBytesIn{0};
  // Length before compression of outgoing bodies that were sent compressed.
  std::atomic<uint64_t> uncompressedBytesOut{0};
  // Uncompressed length of every incoming body.
  std::atomic<uint64_t> totalBytesIn{0};
  // Uncompressed length of every outgoing body offered for compression.
  std::atomic<uint64_t> totalBytesOut{0};

 private:
  // Set in the constructor, then read-only.
  const std::unique_ptr<BufferCompressor> compressor_;
  const bool enabled_;
};

// The frame of one actor message on a TCP or TLS byte stream, the object that
// connections read frames into and write them from, and the process-wide
// counters of refused frames.
//
// Frame layout (no gaps, all integers big-endian):
//
//   offset  width            field
//   0       2                message type (type id of the body's class)
//   2       2                header length = 8 + optional header length
//   4       4                body length (as carried; compressed length when
//                            the body is compressed)
//   8       header len - 8   optional header: records, then zero padding to a
//                            multiple of 4
//   header  body length      body (the serialised message, possibly LZ4)
//
// Optional-header records, written in this order, each only when present:
//
//   1 sender name       01 00 <u16 length = 4 + n> <n name bytes>
//   2 destination name  02 00 <u16 length = 4 + n> <n name bytes>
//   3 compression       03 <flag 0|1> <u32 uncompressed body length>
//
// A record type other than 1, 2 or 3 (the padding byte 0 in particular) ends
// the records when reading; what follows it is ignored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"

/// The largest body a received frame may announce: 40 MiB.
inline constexpr uint64_t MaxMessageBodyLength = 41943040;

/// The length of the fixed header every frame starts with.
inline constexpr size_t kTcpFixedHeaderLength = 8;

/// The base of every message a transport connection carries: the two buffers
/// of a frame and their lengths. Owned by one party at a time through a
/// std::unique_ptr (the sender, the host's queue, the connection, then the
/// transport) and never shared, so it has no lock.
class TcpMessage {
 public:
  TcpMessage();
  TcpMessage(const TcpMessage&) = delete;
  TcpMessage& operator=(const TcpMessage&) = delete;
  virtual ~TcpMessage();

  /// An independent deep copy; always a TcpActorMessage.
  virtual std::unique_ptr<TcpMessage> Clone() const = 0;
  /// 8 + optionalHeaderLength: the total header length of the frame.
  virtual size_t GetHeaderLength() const = 0;
  /// The 8 bytes of the fixed header inside the object: the reader reads into
  /// them, the writer sends from them.
  virtual MemRange GetHeaderBuffer() = 0;
  /// Prepares an outgoing frame: fixed header and optional header from the
  /// fields.
  virtual void WriteHeader() = 0;
  /// Decodes and checks a received fixed header; false (counted) when the
  /// frame must be refused.
  virtual bool DecodeHeader() = 0;
  /// Decodes the received optional header; false (counted) when the frame
  /// must be refused. Reads nothing beyond optionalHeaderLength bytes.
  virtual bool ParseOptionalHeader() = 0;

  /// The optional-header bytes; may be absent (none, or not read yet).
  std::unique_ptr<MutableBuffer> optionalHeader;
  /// Byte count of the optional header. Between the read of a fixed header
  /// and a successful DecodeHeader it holds the received header length.
  uint64_t optionalHeaderLength = 0;
  /// The body bytes; may be absent.
  std::unique_ptr<MutableBuffer> body;
  /// Byte count of the body as carried.
  uint64_t bodyLength = 0;
  /// An outgoing body left in pieces, in order, `bodyLength` bytes in all:
  /// some in `body`, the large fields of the message in `bodySource`, which
  /// the frame keeps alive for them. Empty when the body is whole in `body`,
  /// as on every received frame.
  std::vector<MemRange> bodyPieces;
  std::unique_ptr<Message> bodySource;

  /// Copies a body in pieces into `body` alone, for what needs it whole;
  /// nothing when it is whole already.
  void JoinBody();

 protected:
  /// The body whole in a new buffer, from its pieces.
  std::unique_ptr<MutableBuffer> JoinedBody() const;
};

/// The frame of one actor message.
class TcpActorMessage : public TcpMessage {
 public:
  TcpActorMessage() = default;
  ~TcpActorMessage() override;

  std::unique_ptr<TcpMessage> Clone() const override;
  size_t GetHeaderLength() const override;
  MemRange GetHeaderBuffer() override;
  void WriteHeader() override;
  bool DecodeHeader() override;
  bool ParseOptionalHeader() override;

  /// The optional-header length the frame will have when written: the
  /// present records, rounded up to a multiple of 4.
  size_t GetOptionalHeaderLength() const;
  /// The checks of a decoded fixed header, in order: body present, header
  /// length at least 8, registered message type, body within the limit.
  bool CheckHeader();

  /// 0: the body is not compressed; else its length before compression.
  uint64_t uncompressedBodyLength = 0;
  /// Selects the host's send queue; not on the wire (0 in received frames).
  MessagePriority priority = 0;
  /// The fixed header as written or as read.
  unsigned char header[kTcpFixedHeaderLength] = {};
  /// The type id of the body's message class.
  int16_t messageType = 0;
  /// Record 1.
  std::string senderName;
  /// Record 2.
  std::string destinationName;
};

/// Makes the empty message a connection reads its next frame into.
class TcpMessageFactory {
 public:
  virtual ~TcpMessageFactory();
  virtual std::unique_ptr<TcpMessage> CreateMessage() const = 0;
};

/// The factory of the TCP transport: fresh TcpActorMessage objects.
class TcpActorMessageFactory : public TcpMessageFactory {
 public:
  std::unique_ptr<TcpMessage> CreateMessage() const override;
};

/// The counters of received frames refused for each reason, shared by every
/// connection of the process, zero at first use and never reset.
struct TcpMessageErrorCounters {
  std::atomic<uint64_t> invalidMessageType{0};
  std::atomic<uint64_t> headerTooShort{0};
  std::atomic<uint64_t> invalidOptHeader{0};
  std::atomic<uint64_t> invalidHeaderLength{0};
  std::atomic<uint64_t> noBody{0};
  std::atomic<uint64_t> bodyTooLong{0};

  /// The process-wide counters.
  static TcpMessageErrorCounters& Instance();
};

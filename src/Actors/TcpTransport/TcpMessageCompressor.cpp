#include "Actors/TcpTransport/TcpMessageCompressor.h"

#include "Actors/LargeBufferPool.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Utils/Lz4Compressor.h"

TcpMessageCompressor::TcpMessageCompressor(bool enabled)
    : compressor_(std::make_unique<Lz4Compressor>(1)), enabled_(enabled) {}

TcpMessageCompressor::~TcpMessageCompressor() = default;

void TcpMessageCompressor::CompressBody(TcpActorMessage& message) {
  if (!enabled_) {
    return;
  }
  // LZ4 reads one run of bytes; it copies the body anyway.
  message.JoinBody();
  const uint64_t length = message.bodyLength;
  totalBytesOut += length;
  if (length == 0 || !message.body) {
    return;
  }
  // Output room of exactly the body's length: a result is only used when it
  // is shorter.
  auto output = LargeBufferPool::Instance().Acquire(length);
  const uint64_t compressed = compressor_->Compress(*message.body, output.get(), length).Size();
  if (compressed == 0 || compressed == length) {
    return;
  }
  compressedBytesOut += compressed;
  uncompressedBytesOut += length;
  // The buffer keeps its full size; bodyLength says how much of it is the
  // body, which spares a copy of the compressed bytes.
  message.body = std::move(output);
  message.bodyLength = compressed;
  message.uncompressedBodyLength = length;
}

bool TcpMessageCompressor::DecompressBody(TcpActorMessage& message) {
  const uint64_t announced = message.uncompressedBodyLength;
  if (announced == 0) {
    totalBytesIn += message.bodyLength;
    return true;
  }
  if (!message.body || message.body->Size() < message.bodyLength) {
    return false;
  }
  auto output = LargeBufferPool::Instance().Acquire(announced);
  const uint64_t length = compressor_->Decompress(*message.body, output.get(), message.bodyLength).Size();
  if (length != announced) {
    return false;
  }
  totalBytesIn += announced;
  compressedBytesIn += message.bodyLength;
  uncompressedBytesIn += announced;
  message.body = std::move(output);
  message.bodyLength = announced;
  message.uncompressedBodyLength = 0;
  return true;
}

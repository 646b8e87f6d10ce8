/*
 * Splits a tuple's encoded bytes into pieces small enough for one RSA operation, without regard to
 * element borders, and stores each cipher text as one element of an outer tuple. Decryption first
 * walks the whole outer tuple to find and check its elements, then decrypts them in stored order
 * and joins the results. That order is the only record of where a piece belongs, so elements must
 * not be rearranged. Plain text copies held in local strings are wiped once they have been used.
 */
#include "Crypto/TupleEncryption.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/MemorySafety.h"
#include "Crypto/RSACryptoHelper.h"

namespace {

// Little-endian length of `width` bytes at `data`.
uint64_t ReadLength(const unsigned char* data, int width) {
  uint64_t value = 0;
  // The first byte is the lowest: 0x34 0x12 reads as 0x1234. Widening before the shift keeps a
  // high fourth byte out of the sign bit of an int.
  for (int i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(data[i]) << (8 * i);
  }
  return value;
}

// The bytes of every element of an encrypted tuple, checked against the
// tuple's bounds before anything reads them: the encrypted form comes back
// from storage and is not trusted to be well formed.
std::vector<MemRange> CipherPieces(const ConstTuple& encrypted) {
  struct Layout {
    uint8_t tag;
    int length_width;
    bool is_string;  // followed by a NUL after the bytes
  };
  static constexpr Layout kLayouts[] = {
      {static_cast<uint8_t>(TupleElementType::MemRange), 2, false},
      {static_cast<uint8_t>(TupleElementType::MemRange8), 1, false},
      {static_cast<uint8_t>(TupleElementType::MemRange32), 4, false},
      {static_cast<uint8_t>(TupleElementType::String), 2, true},
      {static_cast<uint8_t>(TupleElementType::String8), 1, true},
      {static_cast<uint8_t>(TupleElementType::String32), 4, true},
  };
  // The ranges point into the encrypted tuple's own memory, so they must not outlive it.
  std::vector<MemRange> pieces;
  const auto* bytes = reinterpret_cast<const unsigned char*>(encrypted.Data());
  const uint64_t size = encrypted.DataSize();
  uint64_t offset = 0;
  while (offset < size) {
    const Layout* layout = nullptr;
    for (const Layout& candidate : kLayouts) {
      if (candidate.tag == bytes[offset]) {
        layout = &candidate;
      }
    }
    const uint64_t remaining = size - offset;
    // The tag and the whole length field must lie inside the tuple before ReadLength touches them.
    if (layout == nullptr || remaining < 1 + static_cast<uint64_t>(layout->length_width)) {
      ORVIK_THROW(CryptoException("Invalid encrypted tuple element"), offset);
    }
    const uint64_t length = ReadLength(bytes + offset + 1, layout->length_width);
    const uint64_t header = 1 + static_cast<uint64_t>(layout->length_width);
    // A String of 256 bytes takes 3 + 256 + 1 = 260. Lengths have at most 32 bits, so this 64-bit
    // sum cannot wrap.
    const uint64_t total = header + length + (layout->is_string ? 1 : 0);
    // A string of stored length 0 means "up to the first NUL", which no
    // cipher text is.
    if ((layout->is_string && length == 0) || total > remaining ||
        (layout->is_string && bytes[offset + header + length] != 0)) {
      ORVIK_THROW(CryptoException("Invalid encrypted tuple element"), offset);
    }
    pieces.emplace_back(encrypted.Data() + offset + header, length);
    offset += total;
  }
  return pieces;
}

}  // namespace

Tuple EncryptToTuple(const RSACryptoBase& crypto, const ConstTuple& plain) {
  std::vector<std::string> ciphers;
  const uint64_t total = plain.DataSize();
  uint64_t offset = 0;
  while (offset < total) {
    const int maxPiece = crypto.GetMaxBytesDecrypted();
    // A size of 0 would never advance the offset, and a negative one would turn huge in the
    // unsigned cast below.
    if (maxPiece < 1) {
      ORVIK_THROW(CryptoException("Invalid piece size"), maxPiece);
    }
    // With a limit of 190, 500 bytes become pieces of 190, 190 and 120.
    const uint64_t piece = std::min<uint64_t>(static_cast<uint64_t>(maxPiece), total - offset);
    std::string bytes(plain.Data() + offset, piece);
    ciphers.push_back(crypto.Encrypt(bytes));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    offset += piece;
  }
  // Reserved once, so appending does not copy the tuple again per element.
  uint64_t encodedSize = 0;
  for (const std::string& cipher : ciphers) {
    encodedSize += TupleElement(MemRange(cipher.data(), cipher.size())).GetSerializedSize();
  }
  Tuple result;
  result.Reserve(encodedSize);
  for (const std::string& cipher : ciphers) {
    result.Append(TupleElement(MemRange(cipher.data(), cipher.size())));
  }
  return result;
}

Tuple DecryptFromTuple(const RSACryptoBase& crypto, const ConstTuple& encrypted) {
  std::vector<std::string> pieces;
  uint64_t total = 0;
  // CipherPieces returns only after checking every element, so a malformed tail stops the work
  // before the first decryption.
  for (const MemRange& cipher : CipherPieces(encrypted)) {
    pieces.push_back(crypto.Decrypt(std::string(cipher.Data(), cipher.Size())));
    total += pieces.back().size();
  }
  // Sized to the exact sum of the pieces, so the copies below fill it without a gap.
  MutableBuffer output(total);
  uint64_t offset = 0;
  for (std::string& piece : pieces) {
    SafeMemcpy(output.Data() + offset, piece.data(), piece.size());
    offset += piece.size();
    OPENSSL_cleanse(piece.data(), piece.size());
  }
  Tuple result;
  result.GetBuffer() = std::move(output);
  result.ViewWholeBuffer();
  return result;
}

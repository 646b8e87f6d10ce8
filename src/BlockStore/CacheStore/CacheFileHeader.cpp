/*
 * Copies each header field to and from a fixed offset with shifts, so that neither byte order nor
 * struct padding shows in the file, and leaves judging the values to the caller.
 */
#include "BlockStore/CacheStore/CacheFileHeader.h"

namespace BlockStore {

namespace {

template <typename T>
void PutLittle(char* at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Lowest byte first: a 32-bit 0x0102 is stored as 02 01 00 00.
    at[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
  }
}

template <typename T>
T GetLittle(const char* at) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The unsigned step matters: a negative char would be sign-extended and fill the higher bytes.
    value |= static_cast<uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  }
  return static_cast<T>(value);
}

}  // namespace

std::string CacheFileHeader::Encode() const {
  std::string bytes(kSize, '\0');
  PutLittle(bytes.data(), magic);
  PutLittle(bytes.data() + 4, version);
  PutLittle(bytes.data() + 8, pageSize);
  PutLittle(bytes.data() + 16, pageCount);
  PutLittle(bytes.data() + 24, closed);
  return bytes;
}

bool CacheFileHeader::Decode(MemRange bytes) {
  if (bytes.Size() < kSize) {
    return false;
  }
  const char* at = bytes.Data();
  magic = GetLittle<uint32_t>(at);
  version = GetLittle<uint32_t>(at + 4);
  pageSize = GetLittle<uint64_t>(at + 8);
  pageCount = GetLittle<uint64_t>(at + 16);
  closed = GetLittle<uint8_t>(at + 24);
  return true;
}

}  // namespace BlockStore

#include "Common/Buffers/Buffer.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "Common/ExceptionWrapper.h"

char Buffer::At(uint64_t index) const {
  if (index >= Size()) {
    ORVIK_THROW(std::out_of_range("Argument larger than size"), index, Size());
  }
  return Data()[index];
}

int Buffer::Compare(MemRange range) const {
  const uint64_t size = Size();
  const uint64_t common = std::min(size, range.Size());
  if (common != 0) {
    // memcmp compares as unsigned bytes; its value is handed on unchanged.
    const int result = std::memcmp(Data(), range.Data(), common);
    if (result != 0) {
      return result;
    }
  }
  if (size == range.Size()) {
    return 0;
  }
  return size < range.Size() ? -1 : 1;
}

std::ostream& operator<<(std::ostream& stream, const BufferBase& buffer) {
  stream << std::hex << std::uppercase;
  for (const char* byte = buffer.Begin(); byte != buffer.End(); ++byte) {
    stream << std::setw(2) << std::setfill('0') << static_cast<unsigned>(static_cast<uint8_t>(*byte)) << ' ';
  }
  stream << std::dec << std::nouppercase;
  return stream;
}

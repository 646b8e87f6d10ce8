#include "Metadata/KvHelpers/FileMetadataOperation.h"

#include <chrono>
#include <cstring>
#include <ostream>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace {

constexpr uint64_t kTimesSize = 24;

void PutLittleEndian(char* out, uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

uint64_t GetLittleEndian(const char* in) noexcept {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[i]);
  }
  return value;
}

uint64_t NowNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

FileMetadataOperation::FileMetadataOperation() : updateTime(NowNanoseconds()), createTime(updateTime) {}

FileMetadataOperation::FileMetadataOperation(uint64_t createTime, uint64_t updateTime, uint64_t blockSize,
                                             uint64_t fileSize, const TieringData& tiering)
    : updateTime(updateTime), createTime(createTime), blockSize(blockSize), fileSize(fileSize), tiering(tiering) {}

FileMetadataOperation::FileMetadataOperation(const std::string& serialized) {
  const ConstTuple tuple(serialized);
  ORVIK_KV_PARSE_CHECK(tuple.IsValid(), "FileMetadataOperation", "!tuple.IsValid()");
  const uint64_t count = tuple.Size();
  const TupleElement times = KvElementAt(tuple, 1);
  const bool bytes = times.GetType() == TupleElementType::MemRange || times.GetType() == TupleElementType::String;
  // Only Serialize writes this element, always whole; a shorter one is refused
  // rather than read past its end.
  ORVIK_KV_PARSE_CHECK(bytes && times.GetMemRange().Size() == kTimesSize, "FileMetadataOperation",
                       "times.Size() != 24");
  const char* raw = times.GetMemRange().Data();
  blockSize = GetLittleEndian(raw);
  createTime = GetLittleEndian(raw + 8);
  updateTime = GetLittleEndian(raw + 16);
  fileSize = count > 2 ? KvNumberOf(KvElementAt(tuple, 2)) : blockSize;
  if (count > 3) {
    const ConstTuple tieringTuple(KvElementAt(tuple, 3));
    tiering.lastAccessDay = KvNumberOf(KvElementReader(tieringTuple).Next());
  }
}

std::string FileMetadataOperation::Serialize() const {
  if (truncate) {
    ORVIK_THROW(AssertionFailedException());
  }
  char times[kTimesSize];
  PutLittleEndian(times, blockSize);
  PutLittleEndian(times + 8, createTime);
  PutLittleEndian(times + 16, updateTime);
  Tuple tieringTuple;
  tieringTuple.Append(TupleElement(tiering.lastAccessDay));
  Tuple tuple;
  tuple.Append(TupleElement(UINT64_MAX))
      .Append(TupleElement(MemRange(times, kTimesSize)))
      .Append(TupleElement(fileSize))
      .Append(TupleElement(tieringTuple));
  return std::string(tuple.Data(), tuple.DataSize());
}

bool operator==(const FileMetadataOperation& a, const FileMetadataOperation& b) noexcept {
  return a.updateTime == b.updateTime && a.createTime == b.createTime && a.blockSize == b.blockSize &&
         a.fileSize == b.fileSize && a.tiering == b.tiering;
}

std::ostream& operator<<(std::ostream& stream, const FileMetadataOperation& operation) {
  return stream << "FileMetadataOperation(updateTime=" << operation.updateTime
                << ", createTime=" << operation.createTime << ", blockSize=" << operation.blockSize
                << ", fileSize=" << operation.fileSize << ", truncate=" << operation.truncate << ", "
                << operation.tiering << ")";
}

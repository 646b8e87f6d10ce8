#include "Common/Utils/ChecksumRecord.h"

#include <algorithm>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"

ChecksumRecord ReadChecksumRecord(const ConstTuple& record, const Logger& logger) {
  ChecksumRecord result;
  if (!record.IsValid() || record.Size() != 2 || record.Get(0).GetType() != TupleElementType::MemRange ||
      record.Get(1).GetType() != TupleElementType::UInt8) {
    ORVIK_LOG_ERROR(logger, "Inconsistent local file index: Invalid checksum key tuple!");
    return result;
  }
  const MemRange blob = record.Get(0).GetMemRange();
  if (blob.Size() != result.checksum.size()) {
    ORVIK_LOG_ERROR(logger, "Inconsistent local file index: Invalid checksum size!");
    return result;
  }
  const uint8_t flag = record.Get(1).GetUInt8();
  if (flag > 1) {
    ORVIK_LOG_ERROR(logger, "Inconsistent local file index: Invalid dirty flag!");
    return result;
  }
  std::copy(blob.Begin(), blob.End(), reinterpret_cast<char*>(result.checksum.data()));
  if (flag == 1) {
    ORVIK_LOG_WARNING(logger, "Ungraceful exit detected! Persisted checksum: " << FormatDigest(result.checksum));
    result.state = ChecksumRecord::State::Dirty;
  } else {
    ORVIK_LOG_NOTICE(logger, "Valid database checksum (graceful exit): " << FormatDigest(result.checksum));
    result.state = ChecksumRecord::State::Valid;
  }
  return result;
}

// fuzz-links: VersionedKeyStore
// Feeds outside bytes to the decoders of the versioned key store's records
// and of the version-vector bytes, in both id layouts. The first input byte
// splits the rest into a record key and a record value. Every decoder either
// refuses the bytes with its documented exception or yields a result that
// encodes back to what it read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"
#include "FuzzCheck.h"

namespace {

void VersionVectorBytes(MemRange bytes) {
  try {
    const VersionVector vector = VersionVector::Deserialize(bytes);
    MutableBuffer again;
    vector.Serialize(&again);
    Check(again.Size() <= bytes.Size());
    Check(std::memcmp(again.Data(), bytes.Data(), again.Size()) == 0);
  } catch (const SerializationException&) {
  } catch (const std::bad_cast&) {
  }
}

void DataRecord(const ConstTuple& key, MemRange value) {
  try {
    const V3::DataRecordKey record = V3::ValidateDataRecord(key, value);
    const Tuple rebuilt =
        record.kind == V3::RecordKind::Tagged
            ? V3::MakeTaggedKey(record.tag, record.userKey, record.commit, record.creation, record.operation)
            : V3::MakeDataKey(record.kind, record.userKey, record.commit, record.creation);
    Check(V3::GetRecordVersion(key) == record.commit);
    // Compact encodings of the input parse to the same fields but are
    // written back in the fixed form, so only the fields are compared.
    const V3::DataRecordKey again = V3::ParseDataRecordKey(rebuilt);
    Check(again.kind == record.kind && again.commit == record.commit && again.creation == record.creation &&
          again.tag == record.tag && again.operation == record.operation);
    const Tuple index = V3::MakeIndexKey(record);
    const char op = V3::IndexValueByte(record.operation);
    const V3::IndexRecordKey parsedIndex = V3::ParseIndexRecord(index, MemRange(&op, 1));
    Check(parsedIndex.commit == record.commit && parsedIndex.creation == record.creation);
  } catch (const InvalidArgumentException&) {
  }
}

void IndexRecord(const ConstTuple& key, MemRange value) {
  try {
    const V3::IndexRecordKey index = V3::ParseIndexRecord(key, value);
    Check(V3::GetRecordVersion(key) == index.commit);
    const Tuple data = V3::MakeDataKey(index);
    const V3::DataRecordKey record = V3::ParseDataRecordKey(data);
    Check(record.commit == index.commit && record.operation == index.operation);
  } catch (const InvalidArgumentException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t keySize = data[0] % size;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const MemRange value(rest + keySize, size - 1 - keySize);
  for (KeyStackVersion layout : {KeyStackUnknown, KeyStackV3}) {
    CurrentKeyStackVersion() = layout;
    // A view caches its element count, which depends on the layout.
    const ConstTuple key(rest, keySize);
    VersionVectorBytes(MemRange(rest, size - 1));
    V3::GetRecordVersion(key);
    DataRecord(key, value);
    IndexRecord(key, value);
  }
  return 0;
}

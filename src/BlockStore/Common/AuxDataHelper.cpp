#include "BlockStore/Common/AuxDataHelper.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include <boost/numeric/conversion/cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleElementIterator.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

namespace BlockStore {

namespace {

constexpr const char* kMetadataAttribute = "metadata";
constexpr size_t kSignatureSize = 4;

uint32_t NextNumber(TupleElementIterator* elements) {
  const TupleElement element = elements->Get();
  elements->Next();
  return element.GetUInt32();
}

std::string NextText(TupleElementIterator* elements) {
  const TupleElement element = elements->Get();
  elements->Next();
  const MemRange bytes = element.GetMemRange();
  return std::string(bytes.Data() == nullptr ? "" : bytes.Data(), bytes.Size());
}

// The elements that the header length covers, once they are known to be a
// well-formed tuple inside the area. Areas come from other clients' stored
// blocks: an element whose length runs past the area must be refused here,
// as decoding it would read behind the area.
MemRange WellFormedElements(MemRange body) {
  if (body.IsEmpty()) {
    return body;  // the first read finds no element
  }
  constexpr uint8_t kUInt32Tag = 3;
  constexpr size_t kUInt32Size = 5;
  uint32_t length = 0;
  if (body.Size() >= kUInt32Size && static_cast<uint8_t>(body.Data()[0]) == kUInt32Tag) {
    std::memcpy(&length, body.Data() + 1, sizeof(length));
  }
  if (length == 0 || length > body.Size() || !ConstTuple(body.Data(), length).IsValid()) {
    ORVIK_THROW(ObjectLayout::ObjectSerializerParseException(), "HeaderLen");
  }
  return MemRange(body.Data(), length);
}

}  // namespace

MutableBuffer AuxDataHelper::Serialize(const AuxData& attributes, uint64_t bufferSize) {
  MutableBuffer buffer;
  if (attributes.empty()) {
    return buffer;
  }
  WriteSignature(&buffer);
  Tuple tuple;
  const uint64_t position = ReserveHeaderLen(&tuple);
  WriteHeaderDescriptor(&tuple, bufferSize);
  WriteEntries(&tuple, attributes);
  WriteHeaderLen(&tuple, position);
  buffer.Copy(MemRange(tuple.Data(), tuple.DataSize()), kSignatureSize, tuple.DataSize());
  return buffer;
}

void AuxDataHelper::WriteSignature(MutableBuffer* buffer) {
  const uint32_t signature = kSignature;
  buffer->Copy(MemRange(&signature, sizeof(signature)), 0, sizeof(signature));
}

uint64_t AuxDataHelper::ReserveHeaderLen(Tuple* tuple) {
  tuple->Append(TupleElement(uint32_t{0}));
  return 0;
}

void AuxDataHelper::WriteHeaderDescriptor(Tuple* tuple, uint64_t bufferSize) {
  tuple->Append(TupleElement(kVersion));
  tuple->Append(TupleElement(boost::numeric_cast<uint32_t>(bufferSize)));
}

void AuxDataHelper::WriteEntries(Tuple* tuple, const AuxData& attributes) {
  tuple->Append(TupleElement(boost::numeric_cast<uint32_t>(attributes.size())));
  for (const auto& [key, value] : attributes) {
    tuple->Append(TupleElement(key)).Append(TupleElement(value));
  }
}

void AuxDataHelper::WriteHeaderLen(Tuple* tuple, uint64_t position) {
  // A u32 replaces a u32: the length does not change with it.
  tuple->Set(position, TupleElement(boost::numeric_cast<uint32_t>(tuple->DataSize())));
}

AuxData AuxDataHelper::Deserialize(MemRange area, uint32_t* bufferSize) {
  AuxData attributes;
  if (area.IsEmpty() || !ReadSignature(area)) {
    return attributes;
  }
  const MemRange body(area.Data() + kSignatureSize, area.Size() - kSignatureSize);
  TupleElementIterator elements(ConstTuple(WellFormedElements(body)));
  ReadHeaderLen(&elements);
  const uint32_t size = ReadHeaderDescriptor(&elements, &attributes);
  ReadEntries(&elements, &attributes);
  if (bufferSize != nullptr) {
    *bufferSize = size;
  }
  return attributes;
}

std::string_view AuxDataHelper::FindAttribute(MemRange area, std::string_view name) {
  if (area.IsEmpty() || !ReadSignature(area)) {
    return {};
  }
  const MemRange body(area.Data() + kSignatureSize, area.Size() - kSignatureSize);
  TupleElementIterator elements(ConstTuple(WellFormedElements(body)));
  ReadHeaderLen(&elements);
  ReadHeaderDescriptor(&elements, nullptr);
  const uint32_t count = NextNumber(&elements);
  // Every entry is read, as Deserialize reads them: an area announcing more
  // entries than it holds fails alike; the map keeps a name's first value.
  std::optional<MemRange> found;
  for (uint32_t i = 0; i < count; ++i) {
    const TupleElement key = elements.Get();
    elements.Next();
    const TupleElement value = elements.Get();
    elements.Next();
    const MemRange keyBytes = key.GetMemRange();
    const MemRange valueBytes = value.GetMemRange();
    if (!found.has_value() && keyBytes.Size() == name.size() &&
        (name.empty() || std::memcmp(keyBytes.Data(), name.data(), name.size()) == 0)) {
      found = valueBytes;
    }
  }
  if (!found.has_value() || found->Data() == nullptr) {
    return {};
  }
  return {found->Data(), found->Size()};
}

bool AuxDataHelper::ReadSignature(MemRange area) { return area.Read<uint32_t>() == kSignature; }

uint32_t AuxDataHelper::ReadHeaderLen(TupleElementIterator* elements) {
  const uint32_t length = NextNumber(elements);
  if (length == 0) {
    ORVIK_THROW(ObjectLayout::ObjectSerializerParseException(), "HeaderLen");
  }
  return length;
}

uint32_t AuxDataHelper::ReadHeaderDescriptor(TupleElementIterator* elements, AuxData* /*attributes*/) {
  if (NextNumber(elements) != kVersion) {
    ORVIK_THROW(ObjectLayout::ObjectSerializerParseException(), "Unknown version for deserialization");
  }
  return NextNumber(elements);
}

void AuxDataHelper::ReadEntries(TupleElementIterator* elements, AuxData* attributes) {
  const uint32_t count = NextNumber(elements);
  for (uint32_t i = 0; i < count; ++i) {
    ReadEntry(elements, attributes);
  }
}

void AuxDataHelper::ReadEntry(TupleElementIterator* elements, AuxData* attributes) {
  std::string key = NextText(elements);
  std::string value = NextText(elements);
  attributes->emplace(std::move(key), std::move(value));
}

AuxData Block::ParseAuxAttributes() const {
  if (!buffer.IsAllocated()) {
    return AuxData();
  }
  return AuxDataHelper::Deserialize(buffer.GetAuxBuffer().GetRange(), nullptr);
}

void Block::WriteAuxAttributes(const AuxData& attributes) {
  if (!buffer.IsAllocated()) {
    buffer.AllocateRawBuffer(BlockBuffer::kAuxBufferSize);
  }
  const MutableBuffer bytes = AuxDataHelper::Serialize(attributes, buffer.GetRawBuffer().Size());
  // Refused before the area is cleared: an encrypted block that loses its
  // "iv" and "tag" can never be read again.
  if (bytes.Size() > BlockBuffer::kAuxBufferSize) {
    ORVIK_THROW(std::out_of_range("This buffer cannot be expanded!"), BlockBuffer::kAuxBufferSize, bytes.Size());
  }
  BasicMutableBuffer& aux = buffer.ResetAuxBuffer();
  if (!bytes.IsEmpty()) {
    aux.Copy(bytes.GetRange(), 0, bytes.Size());
  }
}

bool Block::HasMetadataAttribute() const {
  return buffer.IsAllocated() && ParseAuxAttributes().contains(kMetadataAttribute);
}

bool Block::GetMetadataAttribute(FileMetadataOperation* operation) const {
  if (!buffer.IsAllocated()) {
    return false;
  }
  const AuxData attributes = ParseAuxAttributes();
  const auto found = attributes.find(kMetadataAttribute);
  if (found == attributes.end()) {
    return false;
  }
  *operation = FileMetadataOperation(found->second);
  return true;
}

void Block::SetMetadataAttribute(const FileMetadataOperation& operation) {
  AuxData attributes = ParseAuxAttributes();
  attributes[kMetadataAttribute] = operation.Serialize();
  WriteAuxAttributes(attributes);
}

bool Block::RemoveMetadataAttribute() {
  if (!buffer.IsAllocated()) {
    return false;
  }
  AuxData attributes = ParseAuxAttributes();
  if (attributes.erase(kMetadataAttribute) == 0) {
    return false;
  }
  WriteAuxAttributes(attributes);
  return true;
}

}  // namespace BlockStore

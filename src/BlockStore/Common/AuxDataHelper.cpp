#include "BlockStore/Common/AuxDataHelper.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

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

// The plain layout Serialize writes: four u32 elements (header length,
// version 1, buffer size, entry count), then each entry's key and value as
// strings with a 16-bit length, ending exactly at the header length. An area
// of that layout is a well-formed tuple of those elements alone, so the
// answer of the full walk is found in this one pass over the elements read.
// Nothing when the area is laid out in any other way (damaged, or written
// otherwise): the full checks then decide, with their errors.
std::optional<std::string_view> FindInPlainLayout(MemRange body, std::string_view name) {
  constexpr uint8_t kUInt32Tag = 3;
  constexpr uint8_t kStringTag = 1;
  constexpr size_t kNumbers = 4;
  constexpr size_t kUInt32Size = 5;
  constexpr size_t kStringHeader = 3;
  // The full check refuses a tuple of more elements than this.
  constexpr uint64_t kMostEntries = (400 - kNumbers) / 2;
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.Data());
  if (body.Size() < kNumbers * kUInt32Size) {
    return std::nullopt;
  }
  uint32_t numbers[kNumbers];
  for (size_t i = 0; i < kNumbers; ++i) {
    if (bytes[i * kUInt32Size] != kUInt32Tag) {
      return std::nullopt;
    }
    std::memcpy(&numbers[i], bytes + i * kUInt32Size + 1, sizeof(uint32_t));
  }
  const uint64_t length = numbers[0];
  const uint32_t count = numbers[3];
  if (length > body.Size() || numbers[1] != AuxDataHelper::kVersion || count > kMostEntries) {
    return std::nullopt;
  }
  uint64_t at = kNumbers * kUInt32Size;
  // The next string's text (its stored length, without the NUL), when it is
  // one of the plain form lying within the header length.
  const auto text = [&]() -> std::optional<std::string_view> {
    if (length - std::min(at, length) < kStringHeader + 1 || bytes[at] != kStringTag) {
      return std::nullopt;
    }
    uint16_t size = 0;
    std::memcpy(&size, bytes + at + 1, sizeof(size));
    const uint64_t element = kStringHeader + uint64_t{size} + 1;
    if (element > length - at || bytes[at + element - 1] != 0) {
      return std::nullopt;
    }
    const std::string_view found(body.Data() + at + kStringHeader, size);
    at += element;
    return found;
  };
  std::optional<std::string_view> value;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> key = text();
    const std::optional<std::string_view> held = key.has_value() ? text() : std::nullopt;
    if (!held.has_value()) {
      return std::nullopt;
    }
    if (!value.has_value() && *key == name) {
      value = *held;
    }
  }
  if (at != length) {
    return std::nullopt;
  }
  // An empty value reads as none, as the walk reads it.
  return value.has_value() && !value->empty() ? *value : std::string_view();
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
  if (const std::optional<std::string_view> plain = FindInPlainLayout(body, name); plain.has_value()) {
    return *plain;
  }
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
  // The raw size as an owned buffer has it, read without owning a borrowed
  // one's bytes.
  const MutableBuffer bytes = AuxDataHelper::Serialize(attributes, BlockBuffer::kAuxBufferSize + buffer.Size());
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

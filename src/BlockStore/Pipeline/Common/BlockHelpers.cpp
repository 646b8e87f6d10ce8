#include "BlockStore/Pipeline/Common/BlockHelpers.h"

#include <cstring>
#include <stdexcept>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElementIterator.h"

namespace BlockStore {

namespace {

constexpr unsigned char kSignature[4] = {0xC0, 0xDE, 0xBA, 0x5E};
constexpr uint32_t kVersion = 1;

TupleElement Next(TupleElementIterator* elements, TupleElementType type) {
  if (!elements->IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Damaged block attributes: too few elements"));
  }
  TupleElement element = elements->Get();
  if (element.GetType() != type) {
    ORVIK_THROW(InvalidArgumentException("Damaged block attributes: unexpected element"));
  }
  elements->Next();
  return element;
}

}  // namespace

std::shared_ptr<Block> MakeBlock(uint32_t index, uint64_t rawSize) {
  auto block = std::make_shared<Block>();
  block->index = index;
  block->buffer.AllocateRawBuffer(rawSize);
  return block;
}

std::shared_ptr<Block> MakeBlockWithPayload(uint32_t index, uint64_t payloadSize) {
  std::shared_ptr<Block> block = MakeBlock(index, payloadSize + BlockBuffer::AuxBufferSize());
  block->buffer.ClearAuxBuffer();
  return block;
}

AuxData ParseAuxAttributes(const Block& block) {
  AuxData attributes;
  if (!block.buffer.IsAllocated()) {
    return attributes;
  }
  const BasicMutableBuffer& aux = block.buffer.GetAuxBuffer();
  if (aux.Size() < sizeof(kSignature) || std::memcmp(aux.Data(), kSignature, sizeof(kSignature)) != 0) {
    return attributes;
  }
  const ConstTuple tuple(aux.Data() + sizeof(kSignature), aux.Size() - sizeof(kSignature));
  TupleElementIterator elements(tuple);
  if (Next(&elements, TupleElementType::UInt32).GetUInt32() == 0) {
    ORVIK_THROW(InvalidArgumentException("Damaged block attributes"), "HeaderLen");
  }
  if (Next(&elements, TupleElementType::UInt32).GetUInt32() != kVersion) {
    ORVIK_THROW(InvalidArgumentException("Damaged block attributes"), "Unknown version for deserialization");
  }
  Next(&elements, TupleElementType::UInt32);
  const uint32_t count = Next(&elements, TupleElementType::UInt32).GetUInt32();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = Next(&elements, TupleElementType::String).TextAsString();
    std::string value = Next(&elements, TupleElementType::String).TextAsString();
    attributes.emplace(std::move(name), std::move(value));
  }
  return attributes;
}

void WriteAuxAttributes(Block* block, const AuxData& attributes) {
  if (!block->buffer.IsAllocated()) {
    block->buffer.AllocateRawBuffer(BlockBuffer::AuxBufferSize());
  }
  if (attributes.empty()) {
    block->buffer.ResetAuxBuffer();
    return;
  }
  Tuple tuple;
  tuple.Append(TupleElement(uint32_t{0}));
  tuple.Append(TupleElement(kVersion));
  tuple.Append(TupleElement(static_cast<uint32_t>(block->buffer.GetRawBuffer().Size())));
  tuple.Append(TupleElement(static_cast<uint32_t>(attributes.size())));
  for (const auto& [name, value] : attributes) {
    tuple.Append(TupleElement(name));
    tuple.Append(TupleElement(value));
  }
  const uint32_t length = static_cast<uint32_t>(tuple.DataSize());
  BasicMutableBuffer& aux = block->buffer.GetAuxBuffer();
  // Checked before the area is touched: a block that loses its vector and
  // tag could never be decrypted again.
  if (sizeof(kSignature) + length > aux.Size()) {
    ORVIK_THROW(std::out_of_range("This buffer cannot be expanded!"), sizeof(kSignature) + length, aux.Size());
  }
  block->buffer.ResetAuxBuffer();
  std::memcpy(aux.Data(), kSignature, sizeof(kSignature));
  std::memcpy(aux.Data() + sizeof(kSignature), tuple.Data(), length);
  // The header length is the first element's value: the byte length of all
  // elements, itself included.
  std::memcpy(aux.Data() + sizeof(kSignature) + 1, &length, sizeof(length));
}

BasicMutableBuffer AuxView(const BlockBuffer& buffer) { return buffer.GetAuxBuffer(); }

BasicMutableBuffer PayloadView(const BlockBuffer& buffer) {
  const BasicMutableBuffer& raw = buffer.GetRawBuffer();
  const uint64_t aux = buffer.GetAuxBuffer().Size();
  if (raw.Size() < aux) {
    return BasicMutableBuffer();
  }
  return BasicMutableBuffer(const_cast<char*>(raw.Data()) + aux, raw.Size() - aux);
}

uint64_t GetBlockSize() { return BlockBuffer::BlockDataSize(); }

}  // namespace BlockStore

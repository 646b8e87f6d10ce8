#include "ObjectLayout/Descriptor.h"

#include <cstring>
#include <ostream>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace ObjectLayout {

namespace {

constexpr uint64_t kSlotsPerDescriptor = Descriptor::kMaxPointers;

[[noreturn]] void ThrowUninitializedLevel() {
  ORVIK_THROW(AssertionFailedException("Uninitialized descriptor level"));
}

void CheckIndex(uint16_t index) {
  if (index >= Descriptor::kMaxPointers) {
    ORVIK_THROW(AssertionFailedException("parameter 'index' out of bounds"));
  }
}

}  // namespace

Descriptor::Descriptor(uint8_t level, const Version& logicalId, uint32_t startBlockId)
    : logicalId_(logicalId), startBlockId_(startBlockId), level_(level) {
  Init();
}

uint32_t Descriptor::CalculatePointerGranularity(uint8_t level) {
  if (level == 0 || level > kMaxLevel) {
    ORVIK_THROW(InvalidArgumentException("Invalid descriptor level"));
  }
  uint32_t granularity = 1;
  for (uint8_t l = 1; l < level; ++l) {
    granularity *= kSlotsPerDescriptor;
  }
  return granularity;
}

uint64_t Descriptor::CalculateDescriptorCapacity(uint8_t level) {
  if (level > kMaxLevel) {
    ORVIK_THROW(InvalidArgumentException("Invalid descriptor level"));
  }
  uint64_t capacity = 1;
  for (uint8_t l = 0; l < level; ++l) {
    capacity *= kSlotsPerDescriptor;
  }
  return capacity;
}

uint8_t Descriptor::LevelForBlock(uint32_t blockId) {
  uint8_t level = 1;
  uint64_t capacity = kSlotsPerDescriptor;
  while (blockId >= capacity && level < kMaxLevel) {
    capacity *= kSlotsPerDescriptor;
    ++level;
  }
  return level;
}

void Descriptor::Init() {
  if (level_ == 0) {
    ThrowUninitializedLevel();
  }
  if (granularity_ != 0) {
    ORVIK_THROW(AssertionFailedException("Already initialized"));
  }
  granularity_ = CalculatePointerGranularity(level_);
  if (startBlockId_ % (kSlotsPerDescriptor * granularity_) != 0) {
    ORVIK_THROW(AssertionFailedException("StartBlockId doesn't correspond to descriptor's level"));
  }
}

int32_t Descriptor::GetPointerIndex(uint32_t blockId) const {
  if (level_ == 0) {
    ThrowUninitializedLevel();
  }
  const uint64_t end = uint64_t{startBlockId_} + kSlotsPerDescriptor * granularity_;
  if (blockId < startBlockId_ || blockId >= end || granularity_ == 0) {
    return -1;
  }
  return static_cast<int32_t>((blockId - startBlockId_) / granularity_);
}

Pointer Descriptor::GetPointer(uint16_t index) const {
  if (level_ == 0) {
    ThrowUninitializedLevel();
  }
  CheckIndex(index);
  return index < pointers_.size() ? pointers_[index] : Pointer();
}

Pointer Descriptor::GetPointerForBlock(uint32_t blockId) const {
  const int32_t index = GetPointerIndex(blockId);
  if (index < 0) {
    return Pointer();
  }
  return GetPointer(static_cast<uint16_t>(index));
}

bool Descriptor::FitsLevel(uint8_t level, uint8_t type) {
  if (level == 0) {
    return false;
  }
  return level == 1 ? type == Pointer::Data : type == Pointer::Descriptor;
}

void Descriptor::AppendSlot(const Pointer& pointer) {
  // Growth by doubling would reserve 256 slots past 64; a descriptor never
  // holds more than 128.
  const size_t capacity = pointers_.capacity();
  if (pointers_.size() == capacity && capacity > 64 && capacity < kMaxPointers) {
    pointers_.reserve(kMaxPointers);
  }
  pointers_.push_back(pointer);
}

void Descriptor::SetPointer(uint16_t index, const Pointer& pointer) {
  if (!FitsLevel(level_, pointer.type)) {
    ORVIK_THROW(AssertionFailedException("Trying to set invalid pointer type"));
  }
  CheckIndex(index);
  while (pointers_.size() <= index) {
    AppendSlot(Pointer());
  }
  pointers_[index] = pointer;
}

bool Descriptor::SetDataPointerForBlock(uint32_t blockId, const boost::uuids::uuid& physId, Pointer::DataPart data,
                                        const Version& version) {
  const int32_t index = GetPointerIndex(blockId);
  if (index < 0) {
    return false;
  }
  SetPointer(static_cast<uint16_t>(index), Pointer::MakeData(physId, data, version));
  return true;
}

bool Descriptor::SetDescriptorPointerForBlock(uint32_t blockId, const boost::uuids::uuid& physId,
                                              Pointer::DescriptorPart descr) {
  const int32_t index = GetPointerIndex(blockId);
  if (index < 0) {
    return false;
  }
  SetPointer(static_cast<uint16_t>(index), Pointer::MakeDescriptor(physId, descr, Version::Nil));
  return true;
}

void Descriptor::ClearPointer(uint16_t index) {
  CheckIndex(index);
  if (index >= pointers_.size()) {
    return;
  }
  if (index + 1u < pointers_.size()) {
    pointers_[index] = Pointer();
    return;
  }
  size_t count = index;
  while (count > 0 && pointers_[count - 1].type == Pointer::Uninitialized) {
    --count;
  }
  pointers_.resize(count);
}

void Descriptor::Append(const Pointer& pointer) {
  if (!FitsLevel(level_, pointer.type)) {
    ORVIK_THROW(AssertionFailedException("Trying to append invalid pointer type"));
  }
  if (pointers_.size() >= kMaxPointers) {
    ORVIK_THROW(AssertionFailedException("Max number of layout pointers exceeded"));
  }
  AppendSlot(pointer);
}

size_t Descriptor::GetSerializedSize() const {
  const size_t versionSize = Version::GetSerializedSize();
  size_t size = versionSize + 9;
  for (const Pointer& pointer : pointers_) {
    switch (pointer.type) {
      case Pointer::Uninitialized:
        size += 16;
        break;
      case Pointer::Data:
        size += 24 + versionSize;
        break;
      default:
        size += 24;
        break;
    }
  }
  return size;
}

bool operator==(const Descriptor& a, const Descriptor& b) {
  if (a.level_ != b.level_ || a.logicalId_ != b.logicalId_ || a.startBlockId_ != b.startBlockId_ ||
      a.pointers_.size() != b.pointers_.size()) {
    return false;
  }
  for (size_t i = 0; i < a.pointers_.size(); ++i) {
    const Pointer& p = a.pointers_[i];
    const Pointer& q = b.pointers_[i];
    if (p.physId != q.physId || p.type != q.type || p.data.offset != q.data.offset || p.data.size != q.data.size ||
        p.ver != q.ver) {
      return false;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& stream, const Descriptor& descriptor) {
  stream << "Descriptor(level=" << unsigned{descriptor.Level()}
         << ", logicalId=" << ExceptionArgumentText(descriptor.LogicalId())
         << ", startBlockId=" << descriptor.StartBlockId() << ", pointers=";
  return PointersToStream(stream, descriptor.Pointers()) << ")";
}

std::ostream& operator<<(std::ostream& stream, const DescriptorId& id) {
  return stream << "{" << boost::uuids::to_string(id.physId) << ", " << id.index << "}";
}

size_t DescriptorIdHash::operator()(const DescriptorId& id) const noexcept {
  uint64_t words[2];
  std::memcpy(words, id.physId.data, sizeof(words));
  // Random ids: the bytes are already well mixed; fold them with the index.
  uint64_t hash = words[0] ^ (words[1] * 0x9E3779B97F4A7C15ull);
  hash ^= (uint64_t{id.index} + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2));
  return static_cast<size_t>(hash);
}

std::ostream& operator<<(std::ostream& stream, const LayoutPath& path) {
  stream << "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) {
      stream << ", ";
    }
    stream << "{" << path[i].first << ", ";
    const Descriptor& descriptor = path[i].second;
    if (descriptor.IsEmpty()) {
      stream << "empty descr";
    } else {
      stream << "descr.level=" << unsigned{descriptor.Level()} << ", descr.startBlock=" << descriptor.StartBlockId();
    }
    stream << "}";
  }
  return stream << "]";
}

}  // namespace ObjectLayout

/*
 * Builds nil, data and descriptor pointers, prints them and compares them. The factories start
 * from the default pointer and fill in what their kind carries, leaving `noData` false. Both
 * comparisons read the two 32-bit numbers through the data view whatever the type, which works
 * because either view is two uint32_t in one shared storage.
 */
#include "ObjectLayout/Pointers.h"

#include <cstring>
#include <ostream>

#include <boost/uuid/uuid_io.hpp>

namespace ObjectLayout {

// The physical id and both numbers keep the default constructor's zeros, so two nil pointers of
// one version are equal.
Pointer Pointer::MakeNil(const Version& version) {
  Pointer pointer;
  pointer.ver = version;
  pointer.type = Nil;
  return pointer;
}

Pointer Pointer::MakeData(const boost::uuids::uuid& physId, DataPart data, const Version& version) {
  Pointer pointer;
  pointer.physId = physId;
  pointer.data = data;
  pointer.ver = version;
  pointer.type = Data;
  return pointer;
}

Pointer Pointer::MakeDescriptor(const boost::uuids::uuid& physId, DescriptorPart descr, const Version& version) {
  Pointer pointer;
  pointer.physId = physId;
  pointer.descr = descr;
  pointer.ver = version;
  pointer.type = Descriptor;
  return pointer;
}

const char* PointerTypeText(uint8_t type) {
  switch (type) {
    case Pointer::Data:
      return "data";
    case Pointer::Descriptor:
      return "descr";
    case Pointer::Nil:
      return "nil";
    default:
      return "uninitialized";
  }
}

std::ostream& Pointer::ToStream(std::ostream& stream) const {
  stream << "Pointer(physId=" << boost::uuids::to_string(physId) << ", type=" << PointerTypeText(type)
         << ", ver=" << ver << ", noData=" << (noData ? "true" : "false");
  if (type == Data) {
    stream << ", data.offset=" << data.offset << ", data.size=" << data.size;
  } else if (type == Descriptor) {
    // Printed size first, the reverse of the storage order, where index is the first number and
    // headerSize the second.
    stream << ", descr.headerSize=" << descr.headerSize << ", descr.index=" << descr.index;
  }
  return stream << ")";
}

std::ostream& operator<<(std::ostream& stream, const Pointer& pointer) { return pointer.ToStream(stream); }

bool operator==(const Pointer& a, const Pointer& b) {
  return a.physId == b.physId && a.data.offset == b.data.offset && a.data.size == b.data.size && a.ver == b.ver &&
         a.type == b.type && a.noData == b.noData;
}

// `noData` is left out here but counts in ==, so two pointers that differ in it alone rank as
// equivalent without being equal.
std::strong_ordering operator<=>(const Pointer& a, const Pointer& b) {
  // The 16 id bytes as unsigned numbers, first byte first.
  if (const int order = std::memcmp(a.physId.data, b.physId.data, sizeof(a.physId.data)); order != 0) {
    return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (const auto order = a.type <=> b.type; order != 0) {
    return order;
  }
  if (const auto order = a.ver <=> b.ver; order != 0) {
    return order;
  }
  if (const auto order = a.data.offset <=> b.data.offset; order != 0) {
    return order;
  }
  return a.data.size <=> b.data.size;
}

}  // namespace ObjectLayout

// The pointers a file's metadata holds about its content: the layout root
// pointer into the kelsum's own objects, and the base pointer of an external
// file whose content lives elsewhere (one object of a data store, or a URL).
// Plain values; how they are stored is the metadata record helpers' business.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"

namespace ObjectLayout {

/// One pointer of a file's block tree: the root pointer the metadata keeps,
/// or a slot of a descriptor. A plain value. The default value (nil physical
/// id, both numbers 0, nil version, `Uninitialized`, no-data false) stands
/// for "no pointer".
struct Pointer {
  enum Type : uint8_t {
    Uninitialized = 0,
    Data = 1,
    Descriptor = 2,
    /// Carries only a version: physId and both numbers are zero.
    Nil = 3,
  };

  /// Which of the two 32-bit fields mean what follows from `type`; both
  /// views share one storage, so either may be read.
  struct DataPart {
    /// Offset of the block's stored bytes from the object's first byte.
    uint32_t offset;
    /// Their length.
    uint32_t size;
  };
  struct DescriptorPart {
    /// The descriptor's position in the object's descriptor list.
    uint32_t index;
    /// The leading bytes of the object that hold its header and descriptors.
    uint32_t headerSize;
  };

  Pointer() : data{0, 0} {}

  static Pointer MakeNil(const Version& version);
  static Pointer MakeData(const boost::uuids::uuid& physId, DataPart data, const Version& version);
  static Pointer MakeDescriptor(const boost::uuids::uuid& physId, DescriptorPart descr, const Version& version);

  /// "Pointer(physId=<uuid>, type=<type>, ver=<version>, noData=<bool>" then
  /// the fields of a data or descriptor pointer, then ")".
  std::ostream& ToStream(std::ostream& stream) const;

  /// The object the pointer leads into; all zero means none.
  boost::uuids::uuid physId{};
  union {
    DataPart data;
    DescriptorPart descr;
  };
  /// The version of the write that produced what the pointer leads to; nil
  /// for descriptor pointers read from objects.
  Version ver;
  uint8_t type = Uninitialized;
  /// Carried in memory only; never stored.
  bool noData = false;

  /// Every field, `noData` included.
  friend bool operator==(const Pointer& a, const Pointer& b);
  /// By physId (bytes as unsigned numbers), type, version (node first), then
  /// the first and the second 32-bit field; `noData` takes no part.
  friend std::strong_ordering operator<=>(const Pointer& a, const Pointer& b);
};

/// "uninitialized", "data", "descr" or "nil"; values above 3 read
/// "uninitialized".
const char* PointerTypeText(uint8_t type);

std::ostream& operator<<(std::ostream& stream, const Pointer& pointer);

/// An ordinary file: no base pointer.
struct NoBasePointer {
  friend bool operator==(const NoBasePointer&, const NoBasePointer&) = default;
};

/// A file whose content is one object of a data store. The four strings are
/// kept byte for byte as the external-files component gives them.
struct SingleObjectPointer {
  std::string bytes1;
  std::string bytes2;
  std::string bytes3;
  std::string text;
  boost::uuids::uuid dataStoreId{};

  friend bool operator==(const SingleObjectPointer&, const SingleObjectPointer&) = default;
};

/// A file whose content is behind a URL (kept in its stored, encrypted form).
struct HttpPointer {
  std::string url;

  friend bool operator==(const HttpPointer&, const HttpPointer&) = default;
};

/// The alternative's index is the base-pointer type stored in the records:
/// 0 none, 1 single object, 2 HTTP.
using BasePointer = std::variant<NoBasePointer, SingleObjectPointer, HttpPointer>;

}  // namespace ObjectLayout

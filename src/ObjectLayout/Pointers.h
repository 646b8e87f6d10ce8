// The pointers a file's metadata holds about its content: the layout root
// pointer into the kelsum's own objects, and the base pointer of an external
// file whose content lives elsewhere (one object of a data store, or a URL).
// Plain values; how they are stored is the metadata record helpers' business.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"

namespace ObjectLayout {

/// The root of a file's block tree. The default value (nil physical id, both
/// numbers 0, nil version, type 0, no-data false) stands for "no pointer".
struct Pointer {
  /// The object the pointer leads into; all zero means none.
  boost::uuids::uuid physId{};
  /// Data pointer: byte offset of the block's data; descriptor pointer: the
  /// descriptor's index in the object.
  uint32_t offsetOrIndex = 0;
  /// Data pointer: the data's length; descriptor pointer: the header size.
  uint32_t sizeOrHeaderSize = 0;
  Version ver;
  /// 0 uninitialized, 1 data, 2 descriptor, 3 nil.
  uint8_t type = 0;
  /// Carried in memory only; never stored.
  bool noData = false;

  friend bool operator==(const Pointer&, const Pointer&) = default;
};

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

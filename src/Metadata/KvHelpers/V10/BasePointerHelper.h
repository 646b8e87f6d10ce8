// The base pointer of kelsum versions V9 and V10, held in element 1 of the
// node-metadata value next to the external value (compact, nested):
//   type 0: no tuple (the element is left to the caller)
//   type 1: (u8 1, blob bytes1, blob bytes2, blob bytes3, string text, u64 external value, Uuid dataStoreId)
//   type 2: (u8 2, blob url, u64 external value)
// The kind of the file's external metadata is the base-pointer type.
#pragma once

#include <cstdint>
#include <optional>

#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "ObjectLayout/Pointers.h"

namespace V10 {

/// Stateless; any thread. The elements handed in view a tuple that passed
/// IsValid.
class BasePointerHelper {
 public:
  /// Empty for NoBasePointer.
  static std::optional<Tuple> Make(const ObjectLayout::BasePointer& pointer, uint64_t externalValue);
  /// NoBasePointer for "__empty__" or an empty nested tuple. Throws
  /// UnsupportedLayoutFeatureException "Unknown base pointer type: " and the
  /// type for a type other than 0 to 2, and the tuple iterator's
  /// std::out_of_range for a missing element (the external value is not read).
  static ObjectLayout::BasePointer ParseBasePointer(const TupleElement& element);
};

/// 0 for "__empty__" or an empty nested tuple, else the type (element 0).
uint8_t ReadExternalKind(const TupleElement& element);
/// Element 5 of type 1, element 2 of type 2; 0 for any other element.
uint64_t ReadExternalValue(const TupleElement& element);

}  // namespace V10

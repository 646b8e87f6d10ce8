// Builders of plain and encoded tuples for the tests of the metadata store's
// common types.
#pragma once

#include <cstdint>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

namespace MetaStoreCommonTest {

inline void AppendAll(Tuple&) {}

template <typename First, typename... Rest>
void AppendAll(Tuple& tuple, const First& first, const Rest&... rest) {
  if constexpr (std::is_convertible_v<First, std::string> && !std::is_same_v<First, TupleElement>) {
    tuple.AppendCompact(TupleElement(std::string(first)));
  } else {
    tuple.AppendCompact(TupleElement(first));
  }
  AppendAll(tuple, rest...);
}

/// A tuple of the elements in the compact form; texts become strings
/// without a NUL, numbers keep their width.
template <typename... Elements>
Tuple T(const Elements&... elements) {
  Tuple tuple;
  AppendAll(tuple, elements...);
  return tuple;
}

inline uint8_t U8(int value) { return static_cast<uint8_t>(value); }

/// The raw bytes as a tuple view of a string kept by the caller.
inline ConstTuple Bytes(const std::string& bytes) { return ConstTuple(bytes); }

}  // namespace MetaStoreCommonTest

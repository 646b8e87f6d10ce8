#pragma once

#include <iosfwd>
#include <string>

#include "KeyStore/Common/KeyStore.h"

/// A key range of a tuple-ordered store: both bounds hold the encoded bytes
/// of a tuple (inclusive, an empty bound open). It adds nothing to KeyRange,
/// so a tuple range can be handed to a byte store wherever a KeyRange is
/// expected.
class TupleRange : public KeyRange {
 public:
  using KeyRange::KeyRange;

  /// "{", the start tuple's text, ", ", the end tuple's text, "}":
  /// "{(1, \"a\"), (5)}"; two empty bounds give "{(), ()}".
  std::string ToString() const;
};

/// Writes TupleRange::ToString.
std::ostream& operator<<(std::ostream& stream, const TupleRange& range);

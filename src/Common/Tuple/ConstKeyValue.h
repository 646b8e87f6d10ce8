// A record as read-only views: a key tuple and a value tuple, key first. What
// index builders and snapshot filters are handed for each plain record.
#pragma once

#include "Common/Tuple/ConstTuple.h"

/// Views only: the bytes of both tuples must outlive the pair. Copies are
/// cheap and share the bytes.
class ConstKeyValue {
 public:
  ConstKeyValue() noexcept = default;
  ConstKeyValue(const ConstTuple& key, const ConstTuple& value) noexcept : key_(key), value_(value) {}

  const ConstTuple& GetKey() const noexcept { return key_; }
  const ConstTuple& GetValue() const noexcept { return value_; }

 private:
  ConstTuple key_;
  ConstTuple value_;
};

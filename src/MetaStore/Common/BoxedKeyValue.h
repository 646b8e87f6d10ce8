// An owning boxed key together with its boxed value: the entry form in which
// stages hand out, collect and compare metadata entries.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/ConstTuple.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"

/// A boxed key (the object itself: the key is its first part, so an entry
/// can be passed wherever a key is asked for) and a boxed value. Copies are
/// deep. Not synchronised.
class BoxedKeyValue : public BoxedKey {
 public:
  BoxedKeyValue() = default;
  BoxedKeyValue(BoxedKey&& key, BoxedValue&& value) noexcept;
  BoxedKeyValue(const ConstBoxedKey& key, const ConstBoxedValue& value);
  /// Parses both encoded tuples and copies them (either may come out bad).
  BoxedKeyValue(const ConstTuple& boxedKey, const ConstTuple& boxedValue);
  BoxedKeyValue(const BoxedKeyValue&) = default;
  BoxedKeyValue& operator=(const BoxedKeyValue&) = default;
  BoxedKeyValue(BoxedKeyValue&&) noexcept = default;
  BoxedKeyValue& operator=(BoxedKeyValue&&) noexcept = default;
  ~BoxedKeyValue() override = default;

  /// Boxes the plain key into the index and the plain value over the base's
  /// value (its sTime, mTime and state carried over; none without a base).
  static BoxedKeyValue Make(uint8_t index, const ConstTuple& plainKey, const ConstTuple& plainValue,
                            const BoxedKeyValue* base);

  const BoxedKey& GetKey() const noexcept { return *this; }
  BoxedKey& GetKey() noexcept { return *this; }
  const BoxedValue& GetValue() const noexcept { return value_; }
  BoxedValue& GetValue() noexcept { return value_; }

  /// The mTime of the value, which must carry one (see GetMTime).
  Version GetVersion() const;

  /// Encoded size of the key plus encoded size of the value.
  uint64_t GetSize() const;

  /// The key text, " -> ", the value text.
  std::string ToString() const;

 private:
  BoxedValue value_;
};

std::ostream& operator<<(std::ostream& stream, const BoxedKeyValue& entry);

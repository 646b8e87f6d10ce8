// Boxed keys: every key the metadata store keeps is an encoded tuple whose
// element 0 is a one-byte index number and whose further elements are the
// caller's plain key, copied byte for byte. The application's keys (index 1)
// and the keys of the store's own indices share one ordered key space, each
// index one contiguous run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

/// The index numbers of the metadata key space (element 0 of a boxed key).
namespace BoxedIndex {
inline constexpr uint8_t Empty = 0;
inline constexpr uint8_t App = 1;
inline constexpr uint8_t VerModTime = 21;
inline constexpr uint8_t HubTimeClient = 41;
inline constexpr uint8_t SyncTimeServer = 42;
inline constexpr uint8_t SyncTimeIndex = 43;
inline constexpr uint8_t GcTime = 44;
inline constexpr uint8_t GcRetention = 45;
inline constexpr uint8_t SnapPhys = 61;
inline constexpr uint8_t SnapView = 62;
inline constexpr uint8_t CacheRange = 81;
inline constexpr uint8_t Floating = 82;
inline constexpr uint8_t SoftPin = 83;
inline constexpr uint8_t HardPin = 84;
inline constexpr uint8_t StaleTime = 85;
inline constexpr uint8_t Counters = 86;
inline constexpr uint8_t Checksum = 101;

/// The name printed in key texts: "App", "VerModTime", ...; "Unknown" for a
/// number that names no index.
const char* GetName(uint8_t index) noexcept;
}  // namespace BoxedIndex

/// A view of an encoded boxed key; it owns no bytes, which must outlive it.
///
/// Boxed keys come from the hub and from disk, so parsing accepts anything:
/// bytes that are not a well-formed tuple, an empty tuple or an element 0 that
/// is not a one-byte integer mark the key bad (empty views, index 0). The
/// getters throw BadValueException "Invalid tuple structure!" on a bad key;
/// comparisons and the text form never do (a bad key orders as index 0 with
/// an empty inner key). No read ever leaves the parsed bytes.
///
/// A key whose inner key is empty (index number alone, or `__empty__` as
/// element 1) stands for "no key" where keys are copied and where iterators
/// look for the end of their data. Copies are cheap and share the bytes; a
/// moved-from view is empty. Not synchronised.
class ConstBoxedKey {
 public:
  /// Index 0, empty views, not bad.
  ConstBoxedKey() noexcept = default;
  ConstBoxedKey(const ConstBoxedKey&) noexcept = default;
  ConstBoxedKey& operator=(const ConstBoxedKey&) noexcept = default;
  ConstBoxedKey(ConstBoxedKey&& other) noexcept;
  ConstBoxedKey& operator=(ConstBoxedKey&& other) noexcept;
  virtual ~ConstBoxedKey() = default;

  /// Views an encoded boxed key. Never throws; a malformed one is bad.
  static ConstBoxedKey Parse(const ConstTuple& boxed) noexcept;
  /// Views a boxed key read back from the local store, whose bytes were
  /// validated where they entered the process (boxed from a plain key, or
  /// parsed from the hub's answer) before they were stored: only the index
  /// element is checked, so a record without it is still bad, and the
  /// element walk is not repeated at every read.
  static ConstBoxedKey ParseStored(const ConstTuple& boxed) noexcept;

  /// The whole encoded key.
  const ConstTuple& GetBoxedTuple() const;
  /// The plain key: elements 1 to the end, or empty (see above).
  const ConstTuple& Unbox() const;
  uint8_t GetIndexId() const;
  bool IsInnerKeyEmpty() const;
  bool HasInnerKey() const { return !IsInnerKeyEmpty(); }
  bool IsBad() const noexcept { return bad_; }
  /// Throws BadValueException "Invalid tuple structure!" for a bad key.
  void CheckBadValue() const;

  /// Two bad keys are equal, a bad and a good one are not; else equal index
  /// numbers and equal inner keys (strings byte for byte).
  bool operator==(const ConstBoxedKey& other) const;
  bool operator!=(const ConstBoxedKey& other) const { return !(*this == other); }
  /// Index number first (unsigned), then the inner keys in the tuple order;
  /// a key holding an `__any_suffix__` element cannot be ordered, and the
  /// tuple comparison's InvalidArgumentException passes through.
  bool operator<(const ConstBoxedKey& other) const { return Compare(*this, other) < 0; }
  bool operator>(const ConstBoxedKey& other) const { return Compare(*this, other) > 0; }
  bool operator<=(const ConstBoxedKey& other) const { return !(*this > other); }
  bool operator>=(const ConstBoxedKey& other) const { return !(*this < other); }
  /// Negative, 0 or positive in the order above.
  static int Compare(const ConstBoxedKey& a, const ConstBoxedKey& b);

  /// "(__bad_value__)", else "[" name "|" number "]" and the inner key's
  /// tuple text: "[App|1](\"a\")".
  std::string ToString() const;

 protected:
  // Re-derives both views and the index number from bytes that hold a
  // well-formed boxed key (the owning form after its storage changed).
  void ViewWellFormed(const ConstTuple& boxed) noexcept;
  void SetBad() noexcept;
  void SetIndexId(uint8_t index) noexcept { indexId_ = index; }

 private:
  ConstTuple boxedTuple_;
  ConstTuple innerKey_;
  uint8_t indexId_ = 0;
  bool bad_ = false;
};

std::ostream& operator<<(std::ostream& stream, const ConstBoxedKey& key);

/// A boxed key that owns its bytes, in a buffer of exactly their size; its
/// views point into that buffer and are re-derived whenever it changes. A
/// copy equals its source (a bad source gives a bad copy holding no bytes).
class BoxedKey : public ConstBoxedKey {
 public:
  BoxedKey() noexcept = default;
  /// Boxes a plain key into an index: tag 2, the index byte, then the plain
  /// key's bytes unchanged. An empty plain key gives the index number alone.
  BoxedKey(uint8_t index, const ConstTuple& plainKey);
  /// Takes the encoded bytes and parses them as ConstBoxedKey::Parse does.
  explicit BoxedKey(Tuple&& boxed) noexcept;
  BoxedKey(const ConstBoxedKey& source);
  BoxedKey(const BoxedKey& source);
  BoxedKey& operator=(const ConstBoxedKey& source);
  BoxedKey& operator=(const BoxedKey& source);
  BoxedKey(BoxedKey&& other) noexcept;
  BoxedKey& operator=(BoxedKey&& other) noexcept;
  ~BoxedKey() override = default;

  /// Parses the bytes and copies them.
  static BoxedKey FromTuple(const ConstTuple& boxed);

  /// Makes this key a copy of the source: bad flag, bytes, views and index
  /// number (also when the source's inner key is empty).
  void Assign(const ConstBoxedKey& source);

 private:
  void Rederive() noexcept;

  Tuple storage_;
};

// Boxed values: every value the metadata store keeps is an encoded tuple
// whose element 0 is the caller's plain value as a nested tuple, optionally
// followed by the sTime (element 1), the mTime (element 2) and the deletion
// state (element 3). An element left unset before a set one is `__empty__`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

/// A view of an encoded boxed value; it owns no bytes, which must outlive it.
///
/// Two flags: the bad flag marks a value that is not well formed (bytes that
/// are not a well-formed tuple, an empty tuple, or an element 0 that is not a
/// nested tuple); the deletion flag is an in-memory mark of a deletion
/// request (the default value, or one boxed from an empty plain value) and
/// makes Unbox answer the empty tuple. A parsed value never has the deletion
/// flag; the stored deletion state (element 3) is another thing.
///
/// Values come from the hub and from disk: parsing never throws, and the
/// getters throw BadValueException "Invalid tuple structure!" on a bad value,
/// or when the element they read holds another kind than its place allows.
/// No read ever leaves the parsed bytes. Copies share the bytes; a moved-from
/// view is bad and empty. Not synchronised.
class ConstBoxedValue {
 public:
  /// The deletion request: well formed, deletion flag set, no bytes.
  ConstBoxedValue() noexcept = default;
  ConstBoxedValue(const ConstBoxedValue&) noexcept = default;
  ConstBoxedValue& operator=(const ConstBoxedValue&) noexcept = default;
  ConstBoxedValue(ConstBoxedValue&& other) noexcept;
  ConstBoxedValue& operator=(ConstBoxedValue&& other) noexcept;
  virtual ~ConstBoxedValue() = default;

  /// Views an encoded boxed value. Never throws; a malformed one is bad.
  static ConstBoxedValue Parse(const ConstTuple& boxed) noexcept;
  /// Views a boxed value read back from the local store, validated where it
  /// entered the process (ConstBoxedKey::ParseStored): only its leading
  /// payload tag is checked.
  static ConstBoxedValue ParseStored(const ConstTuple& boxed) noexcept;

  bool IsBad() const noexcept { return bad_; }
  bool IsDeleted() const noexcept { return deleted_; }
  /// Throws BadValueException "Invalid tuple structure!" for a bad value.
  void CheckBadValue() const;

  const ConstTuple& GetBoxedTuple() const;
  /// The plain value: empty for a deletion request, else element 0's tuple.
  ConstTuple Unbox() const;
  /// sTime: absent when there is no element 1 or it is `__empty__`.
  std::optional<Version> GetSecondElement() const;
  /// mTime: absent when there is no element 2 or it is `__empty__`.
  std::optional<Version> GetThirdElement() const;
  /// The deletion state: absent when there is no element 3 or it is
  /// `__empty__`.
  std::optional<uint8_t> GetFourthElementByte() const;

  /// Two bad values are equal, a bad and a good one are not; else the whole
  /// encoded tuples compare equal (the deletion flag takes no part).
  bool operator==(const ConstBoxedValue& other) const;
  bool operator!=(const ConstBoxedValue& other) const { return !(*this == other); }

  /// "(__bad_value__)", else "(" the plain value's text ", " the metadata
  /// text ")", the metadata text reading "sTime=<t>, mTime=<t>, <state>" with
  /// "__not_set__" for what is absent and "LIVE" or "DELETED" for a state.
  std::string ToString() const;
  /// The metadata text alone.
  std::string MetadataToString() const;

 protected:
  // The owning form after its storage changed.
  void SetView(const ConstTuple& boxed) noexcept { boxedTuple_ = boxed; }
  void SetFlags(bool bad, bool deleted) noexcept {
    bad_ = bad;
    deleted_ = deleted;
  }

 private:
  // Element `index` of a well-formed value, when present and not `__empty__`;
  // throws when it holds another kind than `expected`.
  std::optional<TupleElement> GetOptionalElement(uint64_t index, TupleElementType expected) const;

  bool bad_ = false;
  bool deleted_ = true;
  ConstTuple boxedTuple_;
};

std::ostream& operator<<(std::ostream& stream, const ConstBoxedValue& value);

/// A boxed value that owns its bytes; its view points into its own buffer
/// and is re-derived whenever it changes. A copy equals its source and has
/// its flags (a bad source gives a bad copy holding no bytes).
class BoxedValue : public ConstBoxedValue {
 public:
  BoxedValue() noexcept = default;
  /// Boxes a plain value (element 0, compact form). An empty plain value is a
  /// deletion request. With a base, its sTime, mTime and state are carried
  /// over, each only when the base has it. A plain value that is not a
  /// well-formed tuple gives a bad value holding no bytes.
  explicit BoxedValue(const ConstTuple& plainValue, const ConstBoxedValue* base = nullptr);
  BoxedValue(const BoxedValue& source);
  BoxedValue& operator=(const ConstBoxedValue& source);
  BoxedValue& operator=(const BoxedValue& source);
  BoxedValue(BoxedValue&& other) noexcept;
  BoxedValue& operator=(BoxedValue&& other) noexcept;
  ~BoxedValue() override = default;

  static BoxedValue FromConstBoxedValue(const ConstBoxedValue& source);
  /// Parses the bytes and copies them.
  static BoxedValue FromTuple(const ConstTuple& boxed);

  /// Makes this value a copy of the source: bad flag, bytes, deletion flag.
  void Assign(const ConstBoxedValue& source);

  // Write sTime, mTime and the deletion state in place (compact form,
  // `__empty__` before them where the value is shorter). The flags stay.
  void SetSecondElement(const Version& sTime);
  void SetThirdElement(const Version& mTime);
  void SetFourthElementByte(uint8_t state);
  /// Replace the element by `__empty__` when the value has it.
  void ClearSecondElement();
  void ClearThirdElement();

 private:
  void SetElement(uint64_t index, const TupleElement& element);

  Tuple storage_;
};

// Stored forms of plain values (an unsigned 64-bit number, a text) in the
// metadata store, by kelsum format. The V3 layout keeps the bare bytes; the
// newer layout keeps a one-element tuple.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

/// Stateless after construction; any thread.
class BasicTypesKvHelperBase {
 public:
  virtual ~BasicTypesKvHelperBase();
  virtual Tuple EncodeUInt64(uint64_t value) const = 0;
  virtual Tuple EncodeString(const std::string& text) const = 0;
  /// Reads a stored value back; a value of another form throws
  /// InvalidArgumentException.
  virtual uint64_t DecodeUInt64(const ConstTuple& stored) const = 0;
  virtual std::string DecodeString(const ConstTuple& stored) const = 0;
};

/// The newer layout: (u64 value) and (string value).
class BasicTypesKvHelper : public BasicTypesKvHelperBase {
 public:
  /// BasicTypesKvHelperV3 for kelsum versions below 4, else this layout.
  static std::unique_ptr<BasicTypesKvHelperBase> Create(KelsumVersion version);
  /// BasicTypesKvHelperV3 for the key stack of kelsums below version 4, else
  /// this layout; an unknown key stack is first resolved from the process's
  /// kelsum context (ResolveKeyStackVersion).
  static std::unique_ptr<BasicTypesKvHelperBase> Create(KeyStackVersion keyStack);

  Tuple EncodeUInt64(uint64_t value) const override;
  Tuple EncodeString(const std::string& text) const override;
  uint64_t DecodeUInt64(const ConstTuple& stored) const override;
  std::string DecodeString(const ConstTuple& stored) const override;
};

/// The V3 layout: the eight bytes of the number (little-endian), the bytes of
/// the text.
class BasicTypesKvHelperV3 : public BasicTypesKvHelperBase {
 public:
  Tuple EncodeUInt64(uint64_t value) const override;
  Tuple EncodeString(const std::string& text) const override;
  uint64_t DecodeUInt64(const ConstTuple& stored) const override;
  std::string DecodeString(const ConstTuple& stored) const override;
};

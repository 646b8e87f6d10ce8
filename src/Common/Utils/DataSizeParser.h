// Turns size texts such as "512", "64K", "10 MB" or "1GiB" into byte counts.
#pragma once

#include <cstdint>
#include <string>

/// Stateless; every operation is static and may run on any thread.
///
/// Accepted form: optional blanks, decimal digits, optional blanks, an optional
/// unit, optional blanks. A unit is one letter of "BKMGTPEZY" (any case),
/// optionally followed by "B" (decimal, as in "KB") or "iB" (binary, as in
/// "KiB"). Only the space character counts as a blank.
class DataSizeParser {
 public:
  /// Which base the unit letters use.
  enum class Mode : int32_t {
    /// 1024 for a unit whose second letter is "i" (KiB), 1000 otherwise.
    Auto = 0,
    /// Always 1024.
    Binary = 1,
    /// Always 1000; a unit with "i" is refused.
    Decimal = 2,
  };

  /// The scale of a unit letter: B = 0, K = 1, ... Y = 8 (case-insensitive).
  /// Throws InvalidArgumentException "Invalid input" for any other character.
  static uint32_t ScaleFromSuffix(char letter);

  /// The byte count that `text` describes; an empty text or blanks only give 0.
  /// Throws InvalidArgumentException, with the text as additional argument
  /// except where noted:
  ///   "DataSizeParser doesn't support input in double format" (no argument)
  ///     when the text holds a ".";
  ///   "Invalid input: " for a character out of place (a sign, a tab...);
  ///   "Invalid base: " for a missing number, or one that does not fit in 64
  ///     bits, alone or once multiplied by its unit;
  ///   "Invalid suffix: " for a malformed unit;
  ///   "Decimal parse requested but binary value was supplied: " for a binary
  ///     unit in Mode::Decimal;
  ///   "Invalid input" (no argument) for a unit letter outside "BKMGTPEZY".
  static uint64_t ParseInternal(const std::string& text, Mode mode);
};

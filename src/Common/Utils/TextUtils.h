// Small shared helpers that turn numbers into text and text into pieces, plus
// a few probes of the local machine. All of them are free functions that may
// run on any thread at once; only RandomAlphanumericString keeps state (one
// generator per calling thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace boost::filesystem {
class path;
}  // namespace boost::filesystem

// -- Numbers and durations as text --------------------------------------------

/// The count followed by its unit, without a blank: the count is divided by
/// 1024 (or by 1000 when `decimal`) only while the division is exact, so the
/// text never rounds. 2048 gives "2KiB", 1536 gives "1536B", 5000000 with
/// `decimal` gives "5MB".
std::string FormatSizeWithUnit(uint64_t bytes, bool decimal = false);

/// Seconds scaled down into "s", "ms", "us" or "ns" until the value is at
/// least 1 (or the unit is "ns"); two decimals unless the fraction is below
/// 0.01. 2.5 gives "2.50s", 0.25 gives "250ms", 0 gives "0s".
std::string FormatDuration(double seconds);

/// Two upper-case hexadecimal digits per byte, high nibble first.
std::string ToHexUpper(std::string_view bytes);

/// Two hexadecimal digits per byte of [first, end), with the separator
/// between two bytes unless it is '\0'.
std::string FormatHexBytes(const uint8_t* first, const uint8_t* end, bool upperCase, char separator);

// -- Splitting and trimming ---------------------------------------------------

/// Trims white space (global locale) and splits at `delimiter`, a run of
/// delimiters counting as one. An empty text gives one empty piece; a
/// delimiter left at either end gives an empty first or last piece.
std::vector<std::string> Tokenize(const std::string& text, char delimiter);

/// Splits at every `delimiter` without trimming: adjacent delimiters give
/// empty pieces, a trailing delimiter gives one empty last piece, an empty
/// text gives no piece at all.
std::vector<std::string> SplitByDelimiter(const std::string& text, char delimiter);
std::vector<std::wstring> SplitByDelimiter(const std::wstring& text, wchar_t delimiter);

/// Copy of `text` without leading and trailing white space (global locale).
std::string Trim(const std::string& text);

/// Byte-wise prefix / suffix tests; an empty prefix or suffix always matches.
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

/// At most `limit` characters of `text`. When the text is cut and `ellipsis`
/// is set, its last three characters are "..." (a limit below 3 gives only
/// that many dots).
std::string TruncateText(const std::string& text, uint64_t limit, bool ellipsis);

// -- Generated texts ------------------------------------------------------------

/// `length` characters drawn uniformly from [0-9a-zA-Z] by a generator owned
/// by the calling thread (seeded from the platform's random device on the
/// thread's first call). Not suitable for secrets.
std::string RandomAlphanumericString(uint64_t length);

/// "0123456789" repeated and cut to `length` characters.
std::string MakeDigitPattern(uint64_t length);

/// Copies min(text length, capacity - 1) characters into `destination` and
/// terminates them with a zero; returns the number copied. A capacity of 0
/// writes nothing.
size_t CopyToWideBuffer(wchar_t* destination, size_t capacity, const std::wstring& text);

// -- Parsing --------------------------------------------------------------------

/// Strict conversion of a whole text to an unsigned number: an optional sign,
/// then decimal digits only. A "-" negates modulo 2^width. Returns false,
/// leaving `out` meaningless, when the text is empty, holds anything else or
/// does not fit.
bool TryParseUInt16(std::string_view text, uint16_t& out);
bool TryParseUInt32(std::string_view text, uint32_t& out);
bool TryParseUInt64(std::string_view text, uint64_t& out);

// -- Tolerant floating-point comparisons ----------------------------------------
// Tolerances are relative: epsilon is scaled by the larger (or, for
// EssentiallyEqual, the smaller) magnitude of the two operands.

bool ApproximatelyEqual(double a, double b, double epsilon);
bool EssentiallyEqual(double a, double b, double epsilon);
bool DefinitelyGreaterThan(double a, double b, double epsilon);
bool DefinitelyLessThan(double a, double b, double epsilon);

// -- Hashing --------------------------------------------------------------------

/// One hash-combine step for composite keys: feed each field in turn with the
/// previous result as the seed.
uint64_t MixHash64(uint64_t seed, uint64_t value);
uint64_t MixHash64(uint64_t seed, uint32_t value);

// -- Local machine probes -------------------------------------------------------

/// The running program's file, following symbolic links by their literal
/// target text. Throws boost::system::system_error or
/// boost::filesystem::filesystem_error when the file system refuses.
boost::filesystem::path GetProgramLocation();

/// Whether a directory exists at `path`; false when nothing exists there.
/// Throws boost::filesystem::filesystem_error when the status is unreadable.
bool IsExistingDirectory(const boost::filesystem::path& path);

/// Whether a sub-directory can be created (and removed again) inside `path`.
/// Never throws; answers false on any failure.
bool IsWritableDirectory(const boost::filesystem::path& path);

/// Creates each path with its missing parents, in order. Throws
/// boost::filesystem::filesystem_error and stops at the failing path.
void CreateAllDirectories(const std::vector<boost::filesystem::path>& paths);

/// Removes each path with everything under it, in order. Throws
/// boost::filesystem::filesystem_error and stops at the failing path.
void RemoveAllDirectories(const std::vector<boost::filesystem::path>& paths);

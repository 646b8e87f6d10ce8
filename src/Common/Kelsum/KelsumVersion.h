// The format version of a kelsum and the version of the metadata key stack it
// implies. Format-dependent code compares a kelsum's version with the named
// versions below and never with raw numbers.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>

/// The format version of a kelsum: an unsigned 16-bit number, printed and
/// parsed in decimal. Every kelsum keeps the version it was created in.
class KelsumVersion {
 public:
  /// The unknown version (0).
  constexpr KelsumVersion() = default;
  constexpr explicit KelsumVersion(uint16_t value) : value_(value) {}

  constexpr uint16_t Value() const { return value_; }

  /// The decimal text of the version.
  std::string ToString() const;

  friend constexpr bool operator==(KelsumVersion, KelsumVersion) = default;
  friend constexpr auto operator<=>(KelsumVersion, KelsumVersion) = default;

  static const KelsumVersion Unknown;
  static const KelsumVersion V3;
  static const KelsumVersion V4;
  static const KelsumVersion V6;
  static const KelsumVersion V7;
  static const KelsumVersion V8;
  static const KelsumVersion V9;
  static const KelsumVersion V10;
  static const KelsumVersion V11;
  /// Known, but newer than this client supports.
  static const KelsumVersion V12;
  /// The newest version this client supports.
  static const KelsumVersion Latest;
  /// The version of a new kelsum when none is asked for.
  static const KelsumVersion Default;

 private:
  uint16_t value_ = 0;
};

inline constexpr KelsumVersion KelsumVersion::Unknown{0};
inline constexpr KelsumVersion KelsumVersion::V3{3};
inline constexpr KelsumVersion KelsumVersion::V4{4};
inline constexpr KelsumVersion KelsumVersion::V6{6};
inline constexpr KelsumVersion KelsumVersion::V7{7};
inline constexpr KelsumVersion KelsumVersion::V8{8};
inline constexpr KelsumVersion KelsumVersion::V9{9};
inline constexpr KelsumVersion KelsumVersion::V10{10};
inline constexpr KelsumVersion KelsumVersion::V11{11};
inline constexpr KelsumVersion KelsumVersion::V12{12};
inline constexpr KelsumVersion KelsumVersion::Latest = KelsumVersion::V11;
inline constexpr KelsumVersion KelsumVersion::Default = KelsumVersion::V10;

/// The version of the metadata key stack shared by hub and client. It also
/// selects the id layout of versions and file ids: every value below
/// KeyStackV3 means the narrow layout, KeyStackV3 the wide one.
/// Value-initialised (`KeyStackVersion{}`) it is KeyStackUnknown.
enum KeyStackVersion : uint16_t {
  KeyStackUnknown = 0,
  KeyStackV1 = 1,  // kelsum versions below V4
  KeyStackV2 = 2,  // kelsum versions 4 to 6
  KeyStackV3 = 3,  // kelsum versions 7 to 11: 64-bit counters, 32-bit node ids
};

/// The kelsum versions that are refused although they lie inside the
/// supported range (unless the running program is a development build).
const std::set<KelsumVersion>& ExcludedKelsumVersions();

/// The key-stack version of a kelsum version. Throws KelsumVersionException
/// "Unable to construct keystack from kelsum version" (extra values: the
/// version and KelsumVersion::Latest) above KelsumVersion::Latest.
KeyStackVersion MakeKeyStackVersion(KelsumVersion version);

/// True for V3 <= version <= Latest, unless the version is excluded and the
/// running program is not a development build.
bool IsSupportedKelsumVersion(KelsumVersion version);

/// The supported kelsum version named by the decimal text (an optional sign,
/// digits, nothing else). Throws InvalidArgumentException "Invalid version: "
/// followed by the text when it is no 16-bit number or is not supported.
KelsumVersion ParseKelsumVersion(const std::string& text);

/// The version asked for under "kelsumVersion" in a kelsum's initialisation
/// parameters, or KelsumVersion::Default when absent. No support check.
/// Throws InvalidArgumentException Invalid argument "kelsumVersion"! when the
/// value is no 16-bit number.
KelsumVersion GetKelsumVersion(const std::map<std::string, std::string>& parameters);

/// The decimal text of any 16-bit version number (also key-stack versions).
std::string VersionNumberToString(uint16_t version);

inline bool IsKeyStackVersionKnown(KeyStackVersion version) { return version != KeyStackUnknown; }

/// The process-wide current key-stack version: KeyStackUnknown (narrow id
/// layout) until the kelsum client sets it while linking to a kelsum. Every
/// layout-dependent operation on versions and file ids reads it when it runs.
/// Atomic, so any thread may read it while the linking thread sets it.
std::atomic<KeyStackVersion>& CurrentKeyStackVersion();

// Program versions: this client's own, the hub's, and the constants the
// services compare them with.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ExecutableVersion {

/// major.minor.build. Client and hub can work together when major and minor
/// agree (Compare); the build number only orders versions.
class SemVer {
 public:
  constexpr SemVer() = default;
  constexpr SemVer(uint8_t major, uint8_t minor, uint32_t build) : major_(major), minor_(minor), build_(build) {}

  /// Parses "major.minor.build": each piece ends at the next "." or the end of
  /// the text and is read like std::stoi (leading blanks skipped, trailing
  /// non-digits ignored); major and minor keep their low 8 bits. Throws
  /// InvalidArgumentException "Unrecognised semantic version format" unless
  /// there are exactly three pieces, and std::invalid_argument /
  /// std::out_of_range ("stoi") for a piece without digits / beyond int.
  explicit SemVer(const std::string& text);

  uint8_t Major() const { return major_; }
  uint8_t Minor() const { return minor_; }
  uint32_t Build() const { return build_; }

  /// 0 when major and minor are equal (build ignored), 1 when `other` is
  /// lower, 2 when `other` is higher.
  int Compare(const SemVer& other) const;

  /// Build number 65535 or 65000.
  bool IsDevelopmentBuild() const;

  /// major "." minor "." build, in decimal.
  std::string ToString() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend std::strong_ordering operator<=>(const SemVer&, const SemVer&) = default;

 private:
  // Declaration order is the comparison order.
  uint8_t major_ = 0;
  uint8_t minor_ = 0;
  uint32_t build_ = 0;
};

std::ostream& operator<<(std::ostream& stream, const SemVer& version);

/// Renders a SemVer given as an extra value of a wrapped exception.
std::string ExceptionArgumentText(const SemVer& version);

}  // namespace ExecutableVersion

/// The version 0.0.0 standing for a version not yet known.
inline constexpr ExecutableVersion::SemVer UnknownSemVer{};

/// What a program of the system says about itself. Constant texts, so the
/// record is complete before any code of the program runs.
struct ExecutableVersionInfo {
  ExecutableVersion::SemVer version;
  std::string_view versionFull;  // "<major>.<minor>, Build <build>"
  std::string_view companyName;
  std::string_view productName;
  std::string_view legalNotice;
};

/// The running program's version record, fixed when the program is built.
extern const ExecutableVersionInfo CurrentExecutableVersion;

/// Incompatible client and service versions. Carries this process's own
/// version and the peer's; an empty message becomes
/// "Incompatible client version.". Thrown inside ExceptionWrapper.
class ClientVersionException : public std::runtime_error {
 public:
  ClientVersionException(const std::string& message, const ExecutableVersion::SemVer& ownVersion,
                         const ExecutableVersion::SemVer& peerVersion);

  const ExecutableVersion::SemVer& OwnVersion() const { return ownVersion_; }
  const ExecutableVersion::SemVer& PeerVersion() const { return peerVersion_; }

 private:
  ExecutableVersion::SemVer ownVersion_;
  ExecutableVersion::SemVer peerVersion_;
};

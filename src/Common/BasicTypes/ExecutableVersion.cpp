#include "Common/BasicTypes/ExecutableVersion.h"

#include <ostream>
#include <sstream>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

// The running program's record. Keep versionFull in step with the numbers.
const ExecutableVersionInfo CurrentExecutableVersion{
    ExecutableVersion::SemVer(3, 7, 8299),       "3.7, Build 8299", "Orvik", "Orvik native client",
    "Copyright (C) Orvik. All rights reserved.",
};

namespace ExecutableVersion {

SemVer::SemVer(const std::string& text) {
  std::istringstream stream(text);
  std::vector<int> numbers;
  std::string piece;
  // getline ends a piece at "." or at the end, and yields no empty piece after
  // a final ".".
  while (std::getline(stream, piece, '.')) {
    numbers.push_back(std::stoi(piece));
  }
  if (numbers.size() != 3) {
    ORVIK_THROW(InvalidArgumentException("Unrecognised semantic version format"), text);
  }
  major_ = static_cast<uint8_t>(numbers[0]);
  minor_ = static_cast<uint8_t>(numbers[1]);
  build_ = static_cast<uint32_t>(numbers[2]);
}

int SemVer::Compare(const SemVer& other) const {
  if (other.major_ != major_) {
    return other.major_ < major_ ? 1 : 2;
  }
  if (other.minor_ != minor_) {
    return other.minor_ < minor_ ? 1 : 2;
  }
  return 0;
}

bool SemVer::IsDevelopmentBuild() const { return build_ == 0xFFFF || build_ == 0xFDE8; }

std::string SemVer::ToString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(build_);
}

std::ostream& operator<<(std::ostream& stream, const SemVer& version) { return stream << version.ToString(); }

std::string ExceptionArgumentText(const SemVer& version) { return version.ToString(); }

}  // namespace ExecutableVersion

ClientVersionException::ClientVersionException(const std::string& message,
                                               const ExecutableVersion::SemVer& ownVersion,
                                               const ExecutableVersion::SemVer& peerVersion)
    : std::runtime_error(message.empty() ? "Incompatible client version." : message),
      ownVersion_(ownVersion),
      peerVersion_(peerVersion) {}

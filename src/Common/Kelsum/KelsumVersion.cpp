#include "Common/Kelsum/KelsumVersion.h"

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

std::string KelsumVersion::ToString() const { return VersionNumberToString(value_); }

const std::set<KelsumVersion>& ExcludedKelsumVersions() {
  static const std::set<KelsumVersion> excluded{KelsumVersion(5)};
  return excluded;
}

KeyStackVersion MakeKeyStackVersion(KelsumVersion version) {
  if (version == KelsumVersion::Unknown) {
    return KeyStackUnknown;
  }
  if (version < KelsumVersion::V4) {
    return KeyStackV1;
  }
  if (version < KelsumVersion::V7) {
    return KeyStackV2;
  }
  if (version > KelsumVersion::Latest) {
    ORVIK_THROW(KelsumVersionException("Unable to construct keystack from kelsum version"), version.Value(),
                KelsumVersion::Latest.Value());
  }
  return KeyStackV3;
}

bool IsSupportedKelsumVersion(KelsumVersion version) {
  if (version < KelsumVersion::V3 || version > KelsumVersion::Latest) {
    return false;
  }
  if (CurrentExecutableVersion.version.IsDevelopmentBuild()) {
    return true;
  }
  return !ExcludedKelsumVersions().contains(version);
}

KelsumVersion ParseKelsumVersion(const std::string& text) {
  const std::string errorText = "Invalid version: " + text;
  uint16_t value = 0;
  if (!TryParseUInt16(text, value) || !IsSupportedKelsumVersion(KelsumVersion(value))) {
    ORVIK_THROW(InvalidArgumentException(errorText));
  }
  return KelsumVersion(value);
}

KelsumVersion GetKelsumVersion(const std::map<std::string, std::string>& parameters) {
  static constexpr const char* kKey = "kelsumVersion";
  auto it = parameters.find(kKey);
  if (it == parameters.end()) {
    return KelsumVersion::Default;
  }
  uint16_t value = 0;
  if (!TryParseUInt16(it->second, value)) {
    ORVIK_THROW(InvalidArgumentException(std::string("Invalid argument \"") + kKey + "\"!"));
  }
  return KelsumVersion(value);
}

std::string VersionNumberToString(uint16_t version) { return std::to_string(version); }

std::atomic<KeyStackVersion>& CurrentKeyStackVersion() {
  // Constant-initialised, so it exists before any code of the process runs.
  static constinit std::atomic<KeyStackVersion> current{KeyStackUnknown};
  return current;
}

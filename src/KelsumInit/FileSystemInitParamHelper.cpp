/*
 * Picks the check by mode, settles which version applies and then tests that version, so a failed
 * constructor leaves no helper to work with. The two static checks look only at their arguments
 * and can be called without a helper.
 */
#include "KelsumInit/FileSystemInitParamHelper.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

KelsumVersion ReadInitVersion(const FileSystemInitParams& params) {
  // Only an absent entry means version 10; one that is present but empty makes stoi throw
  // std::invalid_argument.
  const auto given = params.find("kelsumVersion");
  if (given == params.end()) {
    return KelsumVersion::V10;
  }
  // Narrowed as the stored setting is: 70000 is version 4464.
  return KelsumVersion(static_cast<uint16_t>(std::stoi(given->second)));
}

bool HasNonEmpty(const FileSystemInitParams& params, const char* name) {
  const auto found = params.find(name);
  return found != params.end() && !found->second.empty();
}

}  // namespace

FileSystemInitParamHelper::FileSystemInitParamHelper(const FileSystemInitParams& params, KelsumVersion version,
                                                     FileSystemInitializer::InitializerMode mode) {
  // The mode's own check runs first, so a missing "encryptionMode" is reported before a malformed
  // version.
  if (mode == FileSystemInitializer::InitializerMode::Initialize) {
    ValidateEncryptionModeOnInit(params);
    kelsumVersion = ReadInitVersion(params);
  } else {
    ValidateEncryptionModeOnReconfigure(params, version);
    kelsumVersion = version;
  }
  if (!IsSupportedKelsumVersion(kelsumVersion)) {
    ORVIK_THROW(InvalidArgumentException("Invalid kelsum version " + std::to_string(kelsumVersion.Value())));
  }
}

void FileSystemInitParamHelper::ValidateEncryptionModeOnInit(const FileSystemInitParams& params) {
  const auto mode = params.find("encryptionMode");
  if (mode == params.end() || mode->second != "encrypted") {
    ORVIK_THROW(InvalidArgumentException("Encryption is required for all kelsum versions"));
  }
}

void FileSystemInitParamHelper::ValidateEncryptionModeOnReconfigure(const FileSystemInitParams& params,
                                                                    KelsumVersion version) {
  // Version 6 with a password passes, version 7 with only a password fails. Presence is all that
  // is tested here; the value is not compared with anything.
  if (version < KelsumVersion::V7) {
    if (!HasNonEmpty(params, "password")) {
      ORVIK_THROW(InvalidArgumentException("Password is required for reconfiguring kelsums older than V7"));
    }
  } else if (!HasNonEmpty(params, "workspaceAccessToken")) {
    ORVIK_THROW(InvalidArgumentException("Workspace token is missing or invalid."));
  }
}

// The checks every initialiser makes of the parameters before it touches a
// store: encryption on a new kelsum, the proof of the caller on a
// reconfiguration, and the kelsum version the rest of the flow uses.
#pragma once

#include "Common/Kelsum/KelsumVersion.h"
#include "KelsumInit/FileSystemInitInfo.h"
#include "KelsumInit/FileSystemInitializer.h"

/// Construction checks, and fails with InvalidArgumentException (or the
/// std::invalid_argument / std::out_of_range of a "kelsumVersion" that is no
/// 32-bit number); a constructed helper holds a supported version.
struct FileSystemInitParamHelper {
  /// `version` counts in mode Reconfigure only; a new kelsum's version is
  /// its "kelsumVersion" (the leading decimal number, narrowed to 16 bits),
  /// version 10 when absent.
  FileSystemInitParamHelper(const FileSystemInitParams& params, KelsumVersion version,
                            FileSystemInitializer::InitializerMode mode);

  KelsumVersion kelsumVersion;

  /// "encryptionMode" must be exactly "encrypted".
  static void ValidateEncryptionModeOnInit(const FileSystemInitParams& params);
  /// Below version 7 a non-empty "password", from 7 on a non-empty
  /// "workspaceAccessToken".
  static void ValidateEncryptionModeOnReconfigure(const FileSystemInitParams& params, KelsumVersion version);
};

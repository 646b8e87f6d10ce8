// The start-up error record of an epoch failure: the local file system is
// older than the hub's view of this node, so a reset starts the node afresh,
// without its identity, epoch or local settings.
#pragma once

#include <cstdint>
#include <string>

#include "FileSystem/Client/KelsumStartupError.h"

class KelsumEpochFailure : public KelsumStartupError {
 public:
  static constexpr const char* kKind = "epoch error";
  /// The text of the exception before " Error code: 2".
  static constexpr const char* kMessage =
      "Detected an inconsistent local file index caused by an out of date local filesystem (epoch error). To "
      "restore Kelsum access, the local file index, data cache and pinned data will be reset.";
  static constexpr uint64_t kErrorCode = 2;

  /// Keeps no node files.
  explicit KelsumEpochFailure(std::string details);
  /// ReportEpochException with code 2 and kMessage, no additional argument.
  [[noreturn]] void RaiseException() const override;
  std::string ToJson() override;
};

// The start-up error records of a corrupted local file index: a critical
// failure found during the start (KelsumStartupCorruption), and a critical
// start that began and never ended, or a marker whose text no record stands
// for (KelsumStartupUnexpectedError). Both keep the node files on a reset.
#pragma once

#include <string>

#include "FileSystem/Client/KelsumStartupError.h"

class KelsumStartupCorruption : public KelsumStartupError {
 public:
  static constexpr const char* kKind = "kelsum corruption";
  static constexpr const char* kMessage =
      "Detected an inconsistent local file index caused by a system failure or a forceful shutdown. To restore "
      "Kelsum access, the local file index, data cache and pinned data will be reset.";

  explicit KelsumStartupCorruption(std::string details);
  /// MetadataCorruptedException with kMessage, the details as its one
  /// additional argument.
  [[noreturn]] void RaiseException() const override;
  std::string ToJson() override;
};

class KelsumStartupUnexpectedError : public KelsumStartupCorruption {
 public:
  static constexpr const char* kKind = "unexpected error";

  explicit KelsumStartupUnexpectedError(std::string details);
  std::string ToJson() override;
};

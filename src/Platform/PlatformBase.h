// The platform layer: stateless static operations that answer host and
// process questions, so the rest of the system never calls the operating
// system for them directly. PlatformBase holds the defaults and what is the
// same on every host; PlatformUnix and PlatformLinux hide the operations they
// implement. Callers use the alias Platform (Platform/Platform.h).
//
// Every operation may be called from any thread unless its comment says
// otherwise; none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

// The soft limit on open file descriptors the process asks for at start.
inline constexpr uint64_t kRecommendedFileDescriptorLimit = 4096;

class PlatformBase {
 public:
  using path = boost::filesystem::path;
  // (label, value) of one platform-information entry.
  using PlatformInfoEntry = std::pair<std::string, std::string>;

  // A handler on which the host's main thread waits for the end of the
  // process (a termination request or an operator's signal).
  class TerminationHandler {
   public:
    virtual ~TerminationHandler() = default;
    // Blocks until a termination signal arrives; allowed once per handler.
    virtual void WaitForTermination() = 0;
  };

  // -- Host facts: defaults for hosts that do not implement them --------------

  // Throw NotImplementedException "No platform specified".
  static std::string GetMachineId();
  static std::string GetHypervisorName();

  // The host name, or "unknown" when the system cannot tell. Never throws.
  static std::string GetHostName();

  // -- Memory wiping ------------------------------------------------------------

  // Zeroes `length` bytes from `data` one volatile byte store at a time, so
  // the stores take place even when the memory is freed right afterwards.
  // Does not allocate, does not fail.
  static void WipeMemory(void* data, std::size_t length) noexcept;

  // -- Path texts ------------------------------------------------------------------

  // `text` without the run of "/" and "\" at its end ("///" gives "").
  static std::string StripTrailingSeparators(const std::string& text);
  // Byte-wise equality after StripTrailingSeparators of both ("/" equals "").
  static bool ArePathsEqual(const std::string& first, const std::string& second);
  // Whether the text ends with "/".
  static bool HasTrailingSeparator(const std::string& text);
  // A text beginning with "~" unchanged, else the path made absolute against
  // the current directory. Throws the file-system library's error when the
  // current directory cannot be read.
  static path MakeAbsolutePath(const path& p);
  // "" for "" (and for "/"); otherwise the trailing separators stripped, then
  // the weakly canonical absolute form (symbolic links of the existing
  // leading part resolved, "." and ".." removed). Throws the file-system
  // library's error when the current directory cannot be read.
  static path CanonicalizePath(const path& p);
  // Whether `p` lies at or below `base` (see IsWithinPath); when it does and
  // `rest` is given, `*rest` receives the part below the base.
  static bool IsSubPath(const path& base, const path& p, path* rest = nullptr);
  // Whether the element after the root is exactly "media" ("/media/x" is).
  static bool IsMediaPath(const path& p);

  // -- Names valid on hosts with stricter file-name rules -----------------------

  // False for a name ending in "." or " ", containing a control character,
  // '"' or one of * / : < > ? \ |, or being a reserved device name.
  static bool IsCompatibleName(const std::string& name);
  // IsCompatibleName of the path's last element ("." for a trailing "/").
  static bool IsCompatibleFileName(const path& p);
  // "con", "prn", "aux", "nul", "com"/"lpt" with one digit or superscript
  // 1-3, in any case, with or without one extension.
  static bool IsReservedDeviceName(const std::string& name);

  // -- Default mount points ---------------------------------------------------------

  // "/media" for host types 2 and 4, "/Volumes" for 1 and 3, "C:\" joined
  // with "Volumes" for 0, "" for anything else.
  static path GetMountRoot(int32_t hostType);
  // Mount root / workspace / kelsum of a full kelsum name "kelsum.workspace".
  static path GetDefaultMountPoint(int32_t hostType, const std::string& fullKelsumName);
  // "/media/" + name.
  static path GetMediaMountPoint(const std::string& name);
  // The user's home directory / "Orvik" / name.
  static path GetHomeMountPoint(const std::string& name);
};

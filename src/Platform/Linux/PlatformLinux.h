// Linux implementations of the platform layer (see Platform/PlatformBase.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Unix/PlatformUnix.h"

class PlatformLinux : public PlatformUnix {
 public:
  // -- Process memory ----------------------------------------------------------

  // Resident memory in bytes from the "VmRSS:" line of /proc/self/status; 0
  // when the file or the line is missing.
  static uint64_t GetMemoryUsage();
  // malloc_trim(0): 1 when memory was handed back to the system.
  static int TrimMemory();

  // -- Host facts -----------------------------------------------------------------

  // One entry: ("Glibc Tunables", $GLIBC_TUNABLES or "not-set").
  static std::vector<PlatformInfoEntry> GetPlatformInfo();
  // "linux-rpm".
  static std::string GetPlatformName();
  // First line of /etc/machine-id, or of /var/lib/dbus/machine-id when that
  // is empty or missing; "" when neither has one.
  static std::string GetMachineId();
  // The 12-byte vendor signature of the hypervisor (trailing zero bytes
  // kept), or "" on bare metal.
  static std::string GetHypervisorName();

  // -- Fixed answers of this host -----------------------------------------------------

  // -ENOSPC: what the local key stores compare database result codes with.
  static int32_t GetNoSpaceErrorCode();
  // Always empty: Linux imposes no size limit on an extended-attribute value.
  static std::optional<uint32_t> GetMaxExtendedAttributeSize();
  // Called for each new data root folder; nothing to prepare on Linux.
  static void PrepareDataDirectory(const path& directory);
  // Throws NotImplementedException "This operation is not implemented.".
  static std::vector<path> GetInstallLogs(const path& directory);

  // -- Local instances ------------------------------------------------------------------

  // Ports on 127.0.0.1 of sockets that belong to running instances,
  // ascending (see OrvikPortFinderLinux::FindPorts).
  static std::vector<uint16_t> FindPorts();

  // -- Unmounting ------------------------------------------------------------------------

  // Runs "fusermount3 -uz <mountPoint>" (found on PATH, no shell), standard
  // output and error captured into the given texts; returns its exit status.
  // Throws SystemException when the program cannot be started (not installed).
  static int RunUnmountTool(const path& mountPoint, std::string* output = nullptr, std::string* errors = nullptr);
  // True when unmounting FAILED (exit status not 0); logs nothing.
  static bool UnmountWithoutLog(const path& mountPoint);
  // True when unmounting succeeded; logs the tool's trimmed output at info
  // level, or its exit status and trimmed error text at error level.
  static bool Unmount(const path& mountPoint);
};

#include "Platform/Linux/PlatformLinux.h"

#include <malloc.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/TextUtils.h"
#include "Platform/Internal/HostFiles.h"
#include "Platform/Internal/Subprocess.h"
#include "Platform/Linux/OrvikPortFinderLinux.h"
#include "Common/Utils/CloseOnExecFiles.h"

namespace PlatformInternal {

uint64_t ReadMemoryUsage(const std::string& statusPath) {
  FILE* file = std::fopen(statusPath.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  uint64_t result = 0;
  char line[128];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) != 0) {
      continue;
    }
    const char* digits = line;
    while (*digits != '\0' && !std::isdigit(static_cast<unsigned char>(*digits))) {
      ++digits;
    }
    if (*digits != '\0') {
      const auto kibibytes = static_cast<int32_t>(std::strtol(digits, nullptr, 10));
      result = static_cast<uint64_t>(kibibytes) * 1024;
    }
    break;
  }
  std::fclose(file);
  return result;
}

namespace {

std::string ReadFirstLine(const std::string& filePath) {
  const std::string text = ReadFileCloseOnExec(filePath).value_or(std::string());
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::string ReadMachineId(const std::string& primary, const std::string& fallback) {
  std::string id = ReadFirstLine(primary);
  return id.empty() ? ReadFirstLine(fallback) : id;
}

int RunUnmountProgram(const std::string& program, const std::string& mountPoint, std::string* output,
                      std::string* errors) {
  Pipe out;
  Pipe err;
  const pid_t pid = Spawn({program, {"-uz", mountPoint}, out.WriteEnd(), err.WriteEnd()});
  out.CloseWriteEnd();
  err.CloseWriteEnd();
  if (pid < 0) {
    ORVIK_THROW(SystemException("Could not start " + program + ": " + std::strerror(static_cast<int>(-pid))),
                mountPoint);
  }
  ReadBothToEnd(out.ReadEnd(), output, err.ReadEnd(), errors);
  return WaitForExit(pid);
}

bool UnmountWith(const std::string& program, const std::string& mountPoint) {
  std::string output;
  std::string errors;
  const int status = RunUnmountProgram(program, mountPoint, &output, &errors);
  const Logger& log = LoggingSystem::Instance();
  if (status == 0) {
    ORVIK_LOG_INFO(log, "Unmount succeeded: (" << Trim(output) << ")");
    return true;
  }
  ORVIK_LOG_ERROR(log, "Unmount failed: " << status << " (" << Trim(errors) << ")");
  return false;
}

}  // namespace PlatformInternal

namespace {
constexpr const char kUnmountProgram[] = "fusermount3";
}  // namespace

uint64_t PlatformLinux::GetMemoryUsage() { return PlatformInternal::ReadMemoryUsage("/proc/self/status"); }

int PlatformLinux::TrimMemory() { return ::malloc_trim(0); }

std::vector<PlatformBase::PlatformInfoEntry> PlatformLinux::GetPlatformInfo() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return {{"Glibc Tunables", tunables != nullptr ? tunables : "not-set"}};
}

std::string PlatformLinux::GetPlatformName() { return "linux-rpm"; }

std::string PlatformLinux::GetMachineId() {
  return PlatformInternal::ReadMachineId("/etc/machine-id", "/var/lib/dbus/machine-id");
}

std::string PlatformLinux::GetHypervisorName() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & (1u << 31)) == 0) {
    return std::string();
  }
  __cpuid(0x40000000, eax, ebx, ecx, edx);
  char signature[12];
  std::memcpy(signature, &ebx, 4);
  std::memcpy(signature + 4, &ecx, 4);
  std::memcpy(signature + 8, &edx, 4);
  return std::string(signature, sizeof signature);
#else
  // Only x86 has the identification instruction with a hypervisor leaf.
  return std::string();
#endif
}

int32_t PlatformLinux::GetNoSpaceErrorCode() { return -ENOSPC; }

std::optional<uint32_t> PlatformLinux::GetMaxExtendedAttributeSize() { return std::nullopt; }

void PlatformLinux::PrepareDataDirectory(const path&) {}

std::vector<PlatformBase::path> PlatformLinux::GetInstallLogs(const path&) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

std::vector<uint16_t> PlatformLinux::FindPorts() { return OrvikPortFinderLinux::FindPorts(); }

int PlatformLinux::RunUnmountTool(const path& mountPoint, std::string* output, std::string* errors) {
  return PlatformInternal::RunUnmountProgram(kUnmountProgram, mountPoint.string(), output, errors);
}

bool PlatformLinux::UnmountWithoutLog(const path& mountPoint) { return RunUnmountTool(mountPoint) != 0; }

bool PlatformLinux::Unmount(const path& mountPoint) {
  return PlatformInternal::UnmountWith(kUnmountProgram, mountPoint.string());
}

// The file readers behind the Linux host facts, taking their paths so they
// can be pointed at prepared files.
#pragma once

#include <cstdint>
#include <string>

namespace PlatformInternal {

// Bytes of the "VmRSS:" line of a /proc/<pid>/status text file; 0 when the
// file or the line is missing or the line holds no digit.
uint64_t ReadMemoryUsage(const std::string& statusPath);

// The first line (without its line end) of `primary`, or of `fallback` when
// that line is empty or the file cannot be opened.
std::string ReadMachineId(const std::string& primary, const std::string& fallback);

// RunUnmountTool with the program given (a name searched on PATH or a path).
int RunUnmountProgram(const std::string& program, const std::string& mountPoint, std::string* output,
                      std::string* errors);

// Unmount's steps with the program given.
bool UnmountWith(const std::string& program, const std::string& mountPoint);

}  // namespace PlatformInternal

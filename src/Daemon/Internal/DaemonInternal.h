// What the daemon's sources share: the pace of a step held by a debug
// condition and the names of the daemon's data folders.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace DaemonInternal {

// How often a step held by a debug condition looks whether it may go on.
constexpr auto kDebugHoldStep = std::chrono::milliseconds(100);

// The folder under the home directory that holds the daemon's data.
constexpr char kDefaultDirName[] = ".orvik";
constexpr unsigned int kInstanceMask = 0xFFFFU;

inline std::string InstanceFolder(unsigned int id) {
  char name[32];
  std::snprintf(name, sizeof name, "instance_%03u", id);
  return name;
}

}  // namespace DaemonInternal

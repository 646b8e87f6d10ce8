// Waiting for what another process does in a directory, woken by the
// directory's own change events rather than by polling it with pauses.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

/// Waits until `done()` holds, testing it again after every change to an
/// entry of `directory` (created, written, renamed, removed, attributes).
/// False when it still does not hold after `quiet` without any change, a
/// bound far beyond any sound run, so that a broken test fails instead of
/// hanging; also false when the directory cannot be watched.
inline bool WaitInDirectory(const std::filesystem::path& directory, const std::function<bool()>& done,
                            std::chrono::milliseconds quiet = std::chrono::seconds(60)) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) {
    return false;
  }
  constexpr uint32_t kChanges =
      IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  if (::inotify_add_watch(watch, directory.c_str(), kChanges) < 0) {
    ::close(watch);
    return false;
  }
  // Tested only once the watch is in place, so that no change goes unseen.
  bool held = done();
  while (!held) {
    pollfd ready{watch, POLLIN, 0};
    const int woken = ::poll(&ready, 1, static_cast<int>(quiet.count()));
    if (woken < 0 && errno == EINTR) {
      continue;
    }
    if (woken <= 0) {
      break;
    }
    alignas(inotify_event) char events[4096];
    while (::read(watch, events, sizeof(events)) > 0) {
    }
    held = done();
  }
  ::close(watch);
  return held;
}

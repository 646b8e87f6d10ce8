// The process-wide registry of fault-injection and test hooks: debug points
// that a developer arms with an action, conditions that code asks for by
// name, and events that a developer triggers.
//
// Everything is dormant unless developer mode switched debugging on: a site
// first tests one process-wide byte and does nothing else while it is clear.
//
//   ORVIK_DEBUG_POINT("Cache.CacheStore.Save");
//   if (ORVIK_DEBUG_CONDITION("SlowDownLinking")) { ... }
//   DebugPointManager::Instance().RegisterHandler("Store.SimulateCorruption", handler);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DevSupport/DebugPoint.h"
#include "DevSupport/DebugPointControl.h"

namespace DevSupportInternal {

/// The debugging switch: clear at load, set once by developer mode and never
/// cleared. Sites read it with one relaxed load.
inline std::atomic<bool> g_debug_points_enabled{false};
static_assert(sizeof(g_debug_points_enabled) == 1);

/// The first pass of a point site: registers the point with the process-wide
/// manager under the site's function name taken from `signature`.
DebugPoint* RegisterDebugPointSite(const char* name, const char* file, int32_t line, const char* signature);

/// A condition site with debugging on: asks the process-wide manager.
bool CheckDebugCondition(const char* name);

}  // namespace DevSupportInternal

/// Owns the registry. Instance() is the process-wide one, built on first use
/// and destroyed at process exit; points registered with it stay valid until
/// then. Separate instances have their own registries (for tests); only the
/// switch is shared.
class DebugPointManager {
 public:
  /// An event's handler; receives the event's name.
  using EventHandler = std::function<void(const std::string&)>;

  class Impl;

  static DebugPointManager& Instance();

  /// Developer mode: sets the debugging switch, makes sure the process-wide
  /// manager exists and logs "Debug manager is enabled!" at warning level to
  /// the root logger. Only the first call does anything.
  static void Enable();

  /// The debugging switch: one relaxed load.
  static bool IsEnabled() noexcept {
    return DevSupportInternal::g_debug_points_enabled.load(std::memory_order_relaxed);
  }

  /// Creates the registry with the built-in actions.
  DebugPointManager();
  ~DebugPointManager();

  DebugPointManager(const DebugPointManager&) = delete;
  DebugPointManager& operator=(const DebugPointManager&) = delete;

  /// The registry's interface; the copy keeps it alive.
  std::shared_ptr<DebugPointControl> GetControl() const;

  /// The point of `name`, created on the first call with the other values
  /// (later calls keep the first file, function and line). A pending arming
  /// of the name becomes the new point's arming. The pointer stays valid for
  /// the life of this manager. Any thread.
  DebugPoint* Register(const std::string& name, const std::string& file, const std::string& function, int32_t line);

  /// Adds `handler` under `event` unless one is there already (which stays);
  /// returns whether it was added. Any thread.
  bool RegisterHandler(const std::string& event, EventHandler handler);

  /// Adds `action` beside the built-in ones, under its name, unless an
  /// action of that name exists already (which stays); returns whether it
  /// was added. Added actions are kept for the life of this manager. Any
  /// thread.
  bool RegisterAction(std::shared_ptr<DebugAction> action);

 private:
  // Set in the constructor, then read-only.
  std::shared_ptr<Impl> impl_;
};

/// A debug point site. With debugging off it costs one byte load and test; the
/// first pass with debugging on registers the point (once per site), every
/// pass then counts and may fire the armed action, whose exception leaves
/// the site.
#define ORVIK_DEBUG_POINT(name)                                                                          \
  do {                                                                                                   \
    if (::DebugPointManager::IsEnabled()) [[unlikely]] {                                                 \
      static ::DebugPoint* const orvik_debug_point_ =                                                    \
          ::DevSupportInternal::RegisterDebugPointSite((name), __FILE__, __LINE__, __PRETTY_FUNCTION__); \
      orvik_debug_point_->Pass();                                                                        \
    }                                                                                                    \
  } while (false)

/// A condition site: true when debugging is on and the condition `name` (a C
/// text) is set and not used up. With debugging off it costs one byte test.
#define ORVIK_DEBUG_CONDITION(name) \
  (::DebugPointManager::IsEnabled() && ::DevSupportInternal::CheckDebugCondition(name))

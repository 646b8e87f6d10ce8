#pragma once

#include <cstdint>
#include <string>

/// Life-cycle state of an actor host. Values above STOPPED mean no state
/// (6 is what remote references report).
enum class ActorState : uint8_t {
  UNDEFINED = 0,
  INITIAL = 1,   // constructed, StartMessage not yet handled
  STARTING = 2,  // OnStart running
  RUNNING = 3,   // ordinary messages are handled
  STOPPING = 4,  // OnStop running
  STOPPED = 5,   // OnStop returned, or the start failed
};

/// "UNDEFINED", "INITIAL", ..., "STOPPED"; "UNDEFINED" for values above 5.
const std::string& ActorStateText(ActorState state);

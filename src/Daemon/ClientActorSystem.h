// The actor system every daemon-side actor runs in.
#pragma once

#include <memory>

class ActorSystem;

/// A new actor system on a new client dispatcher whose worker count follows
/// the machine's processor count (80 %, clamped to 4..16). What the
/// dispatcher or the actor system throws passes on, with everything built so
/// far destroyed.
std::unique_ptr<ActorSystem> CreateClientActorSystem();

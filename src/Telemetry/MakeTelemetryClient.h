// Builds the telemetry client that fits the kelsum's format.
#pragma once

#include "Actors/ActorRef.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/KelsumVersion.h"

class Actor;

/// A V3::TelemetryClient for kelsums below format 4, a V6::TelemetryClient
/// otherwise; the caller hands the result to ActorSystem::CreateActorOf
/// (under the name "TelemetryClient").
Actor* MakeTelemetryClient(const KelsumVersion& version, NodeId node, const ActorRef& keyStore,
                           const ActorRef& remoteStore, bool writeEnabled);

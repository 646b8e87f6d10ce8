// Who sees an extended attribute. A record's visibility is one of
//   -1  every client
//   -2  clients whose system class is -4 or -5
//   -3, -4, -5  clients of exactly that system class
//   any other value: only the client node of that number
// Callers ask for 0 (the name's default) or 1 (this client node only) as
// well; neither is stored as such.
#pragma once

#include <cstdint>
#include <string>

#include "Metadata/KvHelpers/KvTypes.h"

/// Whether a record of the stored visibility is visible to the client node of
/// `nodeIndex` whose system class is `systemClass`.
bool AttributeVisibilityMatches(AttributeVisibility stored, uint32_t nodeIndex, AttributeVisibility systemClass);

/// -5 for names that begin with "com.apple.", -2 for names that begin with
/// "user." (either prefix alone included), -1 for every other name.
AttributeVisibility DefaultAttributeVisibility(const std::string& name);

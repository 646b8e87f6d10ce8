// The fixed names of a kelsum's object-store parameters (provider, endpoint,
// credentials and the like), which travel in a map from name to text.
#pragma once

#include <string>

/// Whether `name` is one of the eleven object-store parameter names: exact
/// comparison, case matters, no trimming. Any thread.
bool IsObjectStoreParameterName(const std::string& name);

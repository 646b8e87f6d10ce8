// Secrets that a library or a lower layer hands back in a plain string (JSON
// values, RSA plain texts, Base64 decodings) are taken into a SecureString
// at once, and the plain bytes are zeroed.
#pragma once

#include <string>

#include "Platform/SecureString.h"

/// A SecureString holding `plain`'s bytes; `plain` keeps its size, every
/// byte of it zero.
SecureString TakeSecret(std::string&& plain);

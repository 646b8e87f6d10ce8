// The printing of an exception to a text stream.
#pragma once

#include <exception>
#include <iosfwd>

/// Writes the exception's message text; a null text sets the stream's bad bit.
std::ostream& operator<<(std::ostream& stream, const std::exception& exception);

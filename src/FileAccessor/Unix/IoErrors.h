// The one conversion of a failed system call on a local file into the
// system's exceptions: "<context>: <system text>." as IoException, or as
// NotEnoughDiskSpaceException for ENOSPC.
#pragma once

#include <exception>
#include <optional>
#include <string>

// The exception for a failed operation, not thrown. With an error number of
// 0 the text is the context alone (and the exception an IoException).
std::exception_ptr HandleIoError(const std::string& context, int errorNumber);

// Throws HandleIoError(context, errorNumber), the thread's errno when no
// number is given.
[[noreturn]] void ThrowIoError(const std::string& context, std::optional<int> errorNumber = std::nullopt);

// Makes the file at `path` empty, or makes it where it is missing: the
// owner's alone (0600 whatever the umask), never through a link at its name.
// 0, or the errno of the step that failed.
int CreateEmptyOwnFile(const std::string& path);

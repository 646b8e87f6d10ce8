// Files read and written whole through descriptors no child process
// inherits: the standard library's file streams open theirs inheritable, so
// a child started while one is open would keep the file.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

/// The bytes of the file at `path`; none when it cannot be opened or read.
std::optional<std::string> ReadFileCloseOnExec(const std::string& path);

/// An output stream on the file at `path`, created or truncated, through a
/// close-on-exec descriptor; null when the file cannot be opened (errno
/// says why). The stream's state reports the writes; destroying it closes
/// the file.
std::unique_ptr<std::ostream> CreateFileCloseOnExec(const std::string& path);

/// The descriptors of this process that a child process would inherit (open
/// without close-on-exec), in no particular order; none when they cannot be
/// listed.
std::vector<int> InheritableDescriptors();

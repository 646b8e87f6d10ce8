// The checks of the file-system actor that raise its own errors, and the
// refusal of an operation the actor does not serve yet.
#pragma once

#include <cstdint>
#include <string>

/// NotImplementedException "This operation is not implemented.", the answer
/// the actor's callers get for a call it does not serve.
[[noreturn]] void RefuseUnservedOperation();

/// FileStore::FileTooBigException "File size limit exceeded." when the end
/// of `length` bytes from `offset` reaches `limit`, also when the end lies
/// beyond what 64 bits hold.
void CheckOffset(uint64_t offset, uint64_t length, uint64_t limit);

/// HttpLinkFileException "The URL must use the http:// or https:// scheme"
/// unless the URL begins with one of them, letters compared without regard
/// to case.
void CheckHttpUrlScheme(const std::string& url);

#include "Common/FileSystem/FsUtils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/Utf8.h"

namespace {

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The letters A to Z as a to z, whatever the process's locale: the C
// library's tolower follows LC_CTYPE, under which "I" need not become "i"
// (it stays "I" in a Turkish locale).
char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The path resolver's rule: names are the same when their lower-case forms
// are, for every letter of UTF-8, not ASCII only ("Ärger" is "ärger"), in no
// locale's own way. Names of ASCII alone are compared in place, without the
// copies.
bool ElementsEqualIgnoringCase(const std::string& a, const std::string& b) {
  if (IsAscii(a) && IsAscii(b)) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiToLower(x) == AsciiToLower(y); });
  }
  return Utf8ToLower(a) == Utf8ToLower(b);
}

void LogRemovalFailure(const boost::filesystem::path& path, const char* reason, uint64_t attempt,
                       uint32_t maxAttempts, uint64_t delayMs) {
  ORVIK_LOG_WARNING(LoggingSystem::Instance(),
                    "Cannot delete path: " << path << ", reason: '" << reason << "'. Current attempt: " << attempt
                                           << ", max attempts: " << maxAttempts
                                           << ", timeout between retries: " << delayMs << "ms.");
}

}  // namespace

bool FsUtils::IsRootPath(const Path& path) { return path == Path() || path.string() == "/"; }

FsUtils::Path FsUtils::NormalizePath(const Path& path) {
  if (IsRootPath(path)) {
    return Path();
  }
  std::string text = path.lexically_normal().string();
  // Boost keeps a trailing separator as a final "." element.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
    text.pop_back();
  }
  const size_t last = text.find_last_not_of('/');
  if (last == std::string::npos) {
    return Path();
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of('/'));
  if (text == ".") {
    return Path();
  }
  return Path(text);
}

FsUtils::Path FsUtils::JoinPaths(const Path& first, const Path& second) {
  if (first.empty()) {
    return second;
  }
  if (second.empty()) {
    return first;
  }
  std::string text = first.string();
  const std::string& tail = second.string();
  if (text.back() != '/' && tail.front() != '/') {
    text += '/';
  }
  text += tail;
  return Path(text);
}

bool FsUtils::IsSubPath(const Path& root, const Path& path, Path* rest) {
  std::vector<Path> rootElements(root.begin(), root.end());
  // A root written with a trailing separator ends in a "." element.
  if (!rootElements.empty() && rootElements.back() == ".") {
    rootElements.pop_back();
  }
  auto it = path.begin();
  for (const Path& rootElement : rootElements) {
    if (it == path.end() || !ElementsEqualIgnoringCase(rootElement.string(), it->string())) {
      return false;
    }
    ++it;
  }
  if (rest != nullptr) {
    Path remainder;
    for (; it != path.end(); ++it) {
      remainder = JoinPaths(remainder, *it);
    }
    *rest = std::move(remainder);
  }
  return true;
}

FsUtils::Path FsUtils::StripRootPoint(const std::string& root, const Path& path) {
  if (root.empty()) {
    return path;
  }
  Path rest;
  if (!IsSubPath(Path(root), path, &rest)) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"));
  }
  return rest;
}

std::vector<FsUtils::Path> FsUtils::GetPathPrefixes(const Path& path) {
  std::vector<Path> prefixes;
  Path accumulated;
  for (const Path& element : path) {
    accumulated = JoinPaths(accumulated, element);
    prefixes.push_back(accumulated);
  }
  return prefixes;
}

bool RemoveWithRetries(const boost::filesystem::path& path, uint32_t maxAttempts, uint64_t delayMs) {
  // Counted in 64 bits so that a maximum of 2^32 - 1 still ends.
  for (uint64_t attempt = 0;; ++attempt) {
    try {
      boost::filesystem::remove_all(path);
      return true;
    } catch (const std::exception& e) {
      LogRemovalFailure(path, e.what(), attempt, maxAttempts, delayMs);
    }
    if (attempt >= maxAttempts) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
}

/*
 * Decides whether a file falls under one of two extension lists, either by its extension alone or
 * by the pair of application and extension. Both public queries run through Matches and differ
 * only in the list they hand over. The comparison is exact and the file's side is lower-cased
 * first, so the entries of a list must be lower case to be found.
 */
#include "FileSystem/Client/Helpers/LockingExtensionsManager.h"

#include <algorithm>
#include <locale>
#include <optional>
#include <utility>

#include "Common/Utils/DottedName.h"
#include "Common/Utils/Utf8.h"

namespace {

// The overload taking a locale accepts any char, whereas the C function is undefined for negative
// values such as the bytes of UTF-8 text.
bool IsSpace(char c) { return std::isspace(c, std::locale()); }

// The lower-cased text after the last "." of the file's last component;
// none for "." and "..", names without a dot and names ending in one.
std::optional<std::string> ExtensionOf(const boost::filesystem::path& file) {
  const std::string name = file.filename().string();
  const size_t dot = name.rfind('.');
  // "a.tar.GZ" gives "gz" and ".profile" gives "profile", while "a." gives none.
  if (name == "." || name == ".." || dot == std::string::npos || dot + 1 == name.size()) {
    return std::nullopt;
  }
  return Utf8ToLower(name.substr(dot + 1));
}

bool Matches(const std::vector<std::string>& list, const boost::filesystem::path& file,
             const boost::filesystem::path& application) {
  const std::optional<std::string> extension = ExtensionOf(file);
  if (!extension) {
    return false;
  }
  if (std::find(list.begin(), list.end(), *extension) != list.end()) {
    return true;
  }
  // For the file "Notes.TXT" and an application name that StripExtension reduces to "Editor", the
  // entry sought is "editor:txt".
  const std::string key = Utf8ToLower(StripExtension(application.filename().string())) + ":" + *extension;
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

// Takes the lists as they are, without the lower-casing of ParseExtensions.
LockingExtensionsManager::LockingExtensionsManager(std::vector<std::string> lockingExtensions,
                                                   std::vector<std::string> highContentionExtensions)
    : lockingExtensions_(std::move(lockingExtensions)),
      highContentionExtensions_(std::move(highContentionExtensions)) {}

std::vector<std::string> LockingExtensionsManager::ParseExtensions(const std::string& text) {
  const std::string lower = Utf8ToLower(text);
  const auto first = std::find_if_not(lower.begin(), lower.end(), IsSpace);
  // Searches backwards no further than `first`, so a text of blanks alone yields an empty string
  // and not a reversed range.
  const auto last = std::find_if_not(lower.rbegin(), std::make_reverse_iterator(first), IsSpace).base();
  const std::string trimmed(first, last);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = trimmed.find(',', start);
    if (comma == std::string::npos) {
      // The last piece has no comma after it. Empty pieces are kept: "a,,b" gives "a", "" and "b",
      // and an empty text gives one empty piece.
      pieces.push_back(trimmed.substr(start));
      return pieces;
    }
    pieces.push_back(trimmed.substr(start, comma - start));
    start = comma + 1;
  }
}

void LockingExtensionsManager::SetExtensions(const std::string& text, bool highContention) {
  std::vector<std::string>& list = highContention ? highContentionExtensions_ : lockingExtensions_;
  list = ParseExtensions(text);
  // Locking on open and fast unlocking serve Windows applications only
  // ("Windows only." in both settings' help): here no file falls under them.
  list.clear();
}

bool LockingExtensionsManager::IsLockingExtension(const boost::filesystem::path& file,
                                                  const boost::filesystem::path& application) const {
  return Matches(lockingExtensions_, file, application);
}

bool LockingExtensionsManager::IsHighContentionExtension(const boost::filesystem::path& file,
                                                         const boost::filesystem::path& application) const {
  return Matches(highContentionExtensions_, file, application);
}

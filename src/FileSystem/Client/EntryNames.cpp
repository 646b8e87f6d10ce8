/*
 * Gives a name the form it is stored in, the other Unicode forms a lookup may retry with, and a
 * case-blind comparison for the match; invalid UTF-8 stops a make but not a lookup.
 */
#include "FileSystem/Client/EntryNames.h"

#include <algorithm>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"

namespace {

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

EntryNames::EntryNames(bool nfd) : nfd_(nfd) {}

std::string EntryNames::Made(const std::string& name) const {
  if (!IsValidUtf8(name)) {
    ORVIK_THROW(InvalidArgumentException("A name must be UTF-8."), name);
  }
  return nfd_ ? normalizer_.ToNfd(name) : name;
}

std::vector<std::string> EntryNames::OtherSpellings(const std::string& name) const {
  std::vector<std::string> others;
  // A name of ASCII alone has one form; one of bytes past UTF-8 is reached
  // by those bytes alone.
  if (!nfd_ || IsAscii(name) || !IsValidUtf8(name)) {
    return others;
  }
  // NFD comes before NFC. A composed "é" yields only its NFD, since its NFC equals the name; a
  // name mixing both forms yields two.
  for (std::string other : {normalizer_.ToNfd(name), normalizer_.ToNfc(name)}) {
    if (other != name && std::find(others.begin(), others.end(), other) == others.end()) {
      others.push_back(std::move(other));
    }
  }
  return others;
}

bool EntryNames::Same(const std::string& stored, const std::string& wanted) {
  return stored == wanted || Utf8ToLower(stored) == Utf8ToLower(wanted);
}

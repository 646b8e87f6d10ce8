/*
 * Translates an entry's remote-upload state to its text and back. The two directions are not exact
 * inverses: an unlisted state becomes "Unknown", which reads back as kNoRemoteUpload, and reading
 * ignores case.
 */
#include "FileSystem/Client/RemoteUploadStateText.h"

#include <cctype>

namespace {

// Whole texts equal when both are upper-cased character by character.
bool EqualsIgnoringCase(const std::string& text, const char* expected) {
  const std::string other(expected);
  if (text.size() != other.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The casts matter because std::toupper is undefined for negative values other than EOF, and a
    // byte above 127 can be negative as a plain char.
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RemoteUploadStateToString(FsEntryState::RemoteData state) {
  switch (state) {
    case FsEntryState::kNoRemoteUpload:
      return "no";
    case FsEntryState::kRemoteUploadInProgress:
      return "yes";
    case FsEntryState::kRemoteUploadStuck:
      return "stuck";
    default:
      return "Unknown";
  }
}

FsEntryState::RemoteData RemoteUploadStateFromString(const std::string& text) {
  if (EqualsIgnoringCase(text, "yes")) {
    return FsEntryState::kRemoteUploadInProgress;
  }
  if (EqualsIgnoringCase(text, "no")) {
    return FsEntryState::kNoRemoteUpload;
  }
  if (EqualsIgnoringCase(text, "stuck")) {
    return FsEntryState::kRemoteUploadStuck;
  }
  return FsEntryState::kNoRemoteUpload;
}

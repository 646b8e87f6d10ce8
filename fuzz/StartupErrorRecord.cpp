// fuzz-links: Common Platform
// fuzz-sources: src/FileSystem/Client/KelsumStartupError.cpp src/FileSystem/Client/KelsumEpochFailure.cpp
// fuzz-sources: src/FileSystem/Client/KelsumStartupCorruption.cpp src/FileSystem/Client/KelsumStartupGuard.cpp
// fuzz-sources: src/Telemetry/V6/TelemetryRecords.cpp
// Feeds an outside critical start-up marker (".fs_integrity_marker", which a
// crash, a full disk or any program may have left damaged in the kelsum's
// folder) to the start-up guard, through the real file. Every text gives a
// record; text that is no JSON document keeps the whole text as its details;
// a record's stored text reads back as the same kind with the same details
// (up to their first NUL, where the stored text ends them); and raising the
// record always throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/filesystem/operations.hpp>

#include "FileSystem/Client/KelsumStartupCorruption.h"
#include "FileSystem/Client/KelsumStartupError.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FuzzCheck.h"

namespace {

// A folder of this process's own, removed when it exits.
const std::string& KelsumFolder() {
  static const std::string* root = [] {
    char pattern[] = "/tmp/fuzz_StartupErrorRecord.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    Check(made != nullptr);
    std::atexit([] { boost::filesystem::remove_all(KelsumFolder()); });
    return new std::string(made);
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream file(KelsumFolder() + "/.fs_integrity_marker", std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(KelsumFolder());
  Check(record != nullptr);
  const KelsumStartupError& read = *record;

  std::string kind;
  std::string details;
  if (!ParseStartupErrorJson(text, kind, details)) {
    Check(typeid(read) == typeid(KelsumStartupUnexpectedError));
    Check(record->GetDetails() == text);
  }

  const std::string stored = record->ToJson();
  std::unique_ptr<KelsumStartupError> back = KelsumStartupError::FromJson(stored);
  const KelsumStartupError& reread = *back;
  Check(typeid(reread) == typeid(read));
  Check(back->GetDetails() == record->GetDetails().substr(0, record->GetDetails().find('\0')));
  Check(back->KeepNodeFiles() == record->KeepNodeFiles());

  try {
    record->RaiseException();
    Check(false);
  } catch (const std::exception&) {
  }
  return 0;
}

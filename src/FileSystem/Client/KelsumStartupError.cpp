#include "FileSystem/Client/KelsumStartupError.h"

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

// RapidJSON 1.1 adds to its still-null stack pointers at the first push of
// every parse and every write: undefined, harmless in practice and fixed in
// later releases, but the sanitizers of the fuzz build stop at it before the
// record's own code is reached. Only that check is off, and only for the
// library's own functions.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/OwnFiles.h"
#include "FileSystem/Client/KelsumEpochFailure.h"
#include "FileSystem/Client/KelsumStartupCorruption.h"
#include "Platform/Unix/FileReplace.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kStaleMetadataMessage =
    "Looks like you have not logged in to the Kelsum for a while. To restore Kelsum access we would need to reset "
    "your local file index, data cache and all pinned data.";
constexpr const char* kUnresolvableConflictMessage =
    "Detected an inconsistent local file index caused by an unresolvable conflict. To restore Kelsum access, the "
    "local file index, data cache and pinned data will be reset.";

// The files that carry the node's identity, its epoch and the kelsum's local
// settings over a reset, in the order they are copied.
constexpr const char* kNodeFiles[] = {"node.cfg", "epoch.cfg", "localSettings.json"};
// The node files hold a few small JSON objects.
constexpr std::size_t kMostNodeFileBytes = 16 * 1024 * 1024;

// The member `name` of the root object as a string, else `fallback`. The
// first member of that exact name counts.
std::string StringMember(const rapidjson::Document& document, const char* name, const char* fallback) {
  if (!document.IsObject()) {
    return fallback;
  }
  const auto member = document.FindMember(name);
  if (member == document.MemberEnd() || !member->value.IsString()) {
    return fallback;
  }
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

KelsumStartupError::KelsumStartupError(std::string details, bool keepNodeFiles)
    : details_(std::move(details)), keepNodeFiles_(keepNodeFiles) {}

std::string KelsumStartupError::WriteJson(const std::string& kind) const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("error");
  // Written up to the first NUL, as the stored text is a C string.
  writer.String(kind.c_str());
  writer.Key("details");
  writer.String(details_.c_str());
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool ParseStartupErrorJson(const std::string& text, std::string& kind, std::string& details) {
  rapidjson::Document document;
  // Iterative: the same documents and errors as the recursive parser, but a
  // damaged marker of deeply nested brackets cannot exhaust the stack. The
  // C string ends the text at its first NUL.
  document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  if (document.HasParseError()) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Unable to parse KelsumStartupError.");
    return false;
  }
  kind = StringMember(document, "error", KelsumStartupUnexpectedError::kKind);
  details = StringMember(document, "details", "");
  return true;
}

std::unique_ptr<KelsumStartupError> KelsumStartupError::FromJson(const std::string& text) {
  std::string kind;
  std::string details;
  if (!ParseStartupErrorJson(text, kind, details)) {
    return std::make_unique<KelsumStartupUnexpectedError>(text);
  }
  if (kind == KelsumStartupStaleMetadata::kKind) {
    return std::make_unique<KelsumStartupStaleMetadata>(std::move(details));
  }
  if (kind == KelsumStartupCorruption::kKind) {
    return std::make_unique<KelsumStartupCorruption>(std::move(details));
  }
  if (kind == KelsumEpochFailure::kKind) {
    return std::make_unique<KelsumEpochFailure>(std::move(details));
  }
  if (kind == KelsumUnresolvableConflictFailure::kKind) {
    return std::make_unique<KelsumUnresolvableConflictFailure>(std::move(details));
  }
  return std::make_unique<KelsumStartupUnexpectedError>(std::move(details));
}

void KelsumStartupError::ArchiveLocalState(const fs::path& kelsumDir, const fs::path& archiveDir) const {
  const Logger& log = LoggingSystem::Instance();
  if (fs::exists(archiveDir)) {
    ORVIK_LOG_WARNING(log, "Found a previous archive of corrupted kelsum data. Removing...");
    fs::remove_all(archiveDir);
  }
  // The marker moves with everything else, so the fresh directory starts
  // without one.
  fs::rename(kelsumDir, archiveDir);
  try {
    // The daemon's owner's alone, as the folder it takes the place of.
    const OwnFiles::Descriptor fresh =
        OwnFiles::OpenFolder(kelsumDir.string(), OwnFiles::Missing::Made, OwnFiles::Found::Narrowed);
    if (keepNodeFiles_) {
      for (const char* name : kNodeFiles) {
        const fs::path source = archiveDir / name;
        // A node that never wrote one of its files (an epoch not yet taken,
        // no local setting changed) still keeps the others.
        const std::optional<std::string> text = OwnFiles::ReadOwnFile(source.string(), kMostNodeFileBytes);
        if (!text) {
          ORVIK_LOG_WARNING(log, "No " << name << " in the archive of the kelsum data, not carried over");
          continue;
        }
        if (const FileReplaceResult copied = ReplaceFileContentsAt(fresh.Get(), name, *text); !copied) {
          ORVIK_THROW(IoException("Could not carry " + std::string(name) + " over: " + std::strerror(copied.error)),
                      (kelsumDir / name).string());
        }
      }
    }
    // The data cache is not kept in the archive; dropped last, so that a
    // failed copy can still give the directory back whole.
    fs::remove_all(archiveDir / "cache");
  } catch (...) {
    // Without its node files and marker a fresh directory would start as a
    // new node with the failure forgotten: give the old state back instead.
    const std::exception_ptr failure = std::current_exception();
    boost::system::error_code ignored;
    fs::remove_all(kelsumDir, ignored);
    fs::rename(archiveDir, kelsumDir, ignored);
    if (ignored) {
      ORVIK_LOG_ERROR(log,
                      "Could not move the archived kelsum data back to " << kelsumDir << ": " << ignored.message());
    }
    std::rethrow_exception(failure);
  }
}

KelsumStartupStaleMetadata::KelsumStartupStaleMetadata(std::string details)
    : KelsumStartupError(std::move(details), true) {}

void KelsumStartupStaleMetadata::RaiseException() const {
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), kStaleMetadataMessage);
  ORVIK_THROW(StaleMetadataException(kStaleMetadataMessage), GetDetails());
}

std::string KelsumStartupStaleMetadata::ToJson() { return WriteJson(kKind); }

KelsumUnresolvableConflictFailure::KelsumUnresolvableConflictFailure(std::string details)
    : KelsumStartupError(std::move(details), true) {}

void KelsumUnresolvableConflictFailure::RaiseException() const {
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), kUnresolvableConflictMessage);
  ORVIK_THROW(UnresolvableConflictException(kUnresolvableConflictMessage), GetDetails());
}

std::string KelsumUnresolvableConflictFailure::ToJson() { return WriteJson(kKind); }

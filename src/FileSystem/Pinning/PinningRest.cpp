/*
 * Turns the query parameters of a local HTTP request into calls on the file-system facade and
 * writes what a GET learns as JSON. A GET forks on "path": with it one path is answered, without
 * it the pinned roots are listed. The listing takes the roots first, then optionally their states,
 * and joins the two by position.
 */
#include "FileSystem/Pinning/PinningRest.h"

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "FileSystem/Interface/Pinning.h"

namespace {

constexpr unsigned int kIndent = 4;

bool IsPresent(const HttpParameters& parameters, const std::string& name) {
  return FindQueryParameter(parameters, name) != parameters.end();
}

}  // namespace

PinningRest::PinningRest(FileSystemPinning* fileSystem, FileSystemEntryLookup* entries,
                         FileSystemPinnedRoots* fileSystemExtended, ActorRef dataCache)
    : fileSystem_(fileSystem),
      entries_(entries),
      fileSystemExtended_(fileSystemExtended),
      dataCache_(std::move(dataCache)) {}

PinningRest::~PinningRest() = default;

// The lookup runs before the check for a data cache, so the path is resolved even when the answer
// is 0. The cache is queried by file id, so the lookup asks for ids only.
uint64_t PinningRest::GetPinnedPages(const std::string& path) const {
  const FsEntry entry = entries_->GetEntry(path, FileSystemEntryLookup::kGetIdsOnly);
  if (!dataCache_) {
    return 0;
  }
  return CallExternal(0, dataCache_, &BlockStore::CacheControl::GetPinnedPages,
                      BlockStore::ExtendedObjectId(entry.fileId, BlockStore::ExtendedObjectId::kNoSnapshot));
}

void PinningRest::HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/,
                          const HttpParameters& parameters, std::istream* /*in*/, std::ostream* out) {
  // With a path, the two list options are ignored; without one, "pinnedPages" is.
  const auto found = FindQueryParameter(parameters, "path");
  if (found != parameters.end()) {
    Poco::JSON::Object result;
    result.set("pinned", fileSystem_->IsPinned(found->second));
    if (IsPresent(parameters, "pinnedPages")) {
      result.set("pinnedPages", GetPinnedPages(found->second));
    }
    result.stringify(*out, kIndent);
    return;
  }
  const std::vector<PinnedEntryInfo> roots = fileSystemExtended_->GetPinnedRootsInfo();
  std::vector<PinState> states(roots.size(), PinState::Pinned);
  if (IsPresent(parameters, "includePinState")) {
    std::vector<boost::filesystem::path> paths;
    paths.reserve(roots.size());
    // Inaccessible roots are passed along too: answers are matched by index, and leaving a root
    // out here would shift the states of those after it.
    for (const PinnedEntryInfo& root : roots) {
      paths.push_back(root.path);
    }
    // A file system without dirty paths answers nothing: those roots keep
    // the default.
    const std::vector<FsEntryStateRecord> answers = fileSystemExtended_->GetEntriesState(paths);
    // Bounded by both sizes: with 3 roots and 2 answers, the third root stays Pinned.
    for (size_t i = 0; i < answers.size() && i < states.size(); ++i) {
      states[i] = static_cast<PinState>(answers[i].pinState);
    }
  }
  const bool includeNonAccessible = IsPresent(parameters, "includeNonAccessible");
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
  for (size_t i = 0; i < roots.size(); ++i) {
    const PinnedEntryInfo& root = roots[i];
    const bool inaccessible = root.state == PinnedEntryState::Inaccessible;
    if (inaccessible && !includeNonAccessible) {
      continue;
    }
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    // An inaccessible root gets fixed texts for path and state, whatever state was fetched for it;
    // the id still tells such entries apart.
    object->set("path", inaccessible ? std::string("<Inaccessible>") : root.path.generic_string());
    object->set("state", inaccessible ? std::string("Unknown") : PinStateToString(states[i]));
    object->set("id", static_cast<const Version&>(root.id).ToString());
    // True for a share listed because it lies below a pinned root, not because it was pinned
    // itself.
    object->set("artificial", root.state == PinnedEntryState::ShareBelowRoot);
    list->add(object);
  }
  Poco::JSON::Object result;
  result.set("pinnedEntries", list);
  result.stringify(*out, kIndent);
}

void PinningRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out) {
  // Presence decides: a "path" with an empty value is not refused here but handed on to Pin.
  const auto found = FindQueryParameter(parameters, "path");
  if (found == parameters.end()) {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  static_cast<void>(fileSystem_->Pin(found->second));
}

void PinningRest::HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                             std::istream* in, std::ostream* out) {
  const auto found = FindQueryParameter(parameters, "path");
  if (found == parameters.end()) {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  static_cast<void>(fileSystem_->Unpin(found->second));
}

#include "Node/EpochManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Node/EpochBase.h"
#include "Platform/Unix/FileReplace.h"
#include "Common/Utils/OwnFiles.h"
#include "Common/Utils/ScopedAction.h"

namespace {

// An epoch file holds one small JSON object.
constexpr std::size_t kMostEpochBytes = 64 * 1024;

constexpr char kEpochFileName[] = "epoch.cfg";

[[noreturn]] void ThrowWriteFailure(const boost::filesystem::path& path, int error) {
  ORVIK_THROW(IoException("Unable to write the epoch file"), path.string(), std::system_category().message(error));
}

// A file no longer than this is written in place within the first sector of
// its device, which a crash leaves either as it was or as written.
constexpr off_t kInPlaceLimit = 512;

// Writes `text` over the start of the file at `path` with synchronous
// writes, when the file holds some text and at most kInPlaceLimit bytes: a
// shorter text is padded with blanks to the file's length (a load reads them
// as trailing white space); a longer one first has the file grown by blanks
// after the old text, which still loads as before, then goes over it at the
// new length. No write can be cut short by a crash into a text that fails to
// load, and none needs room on the device, since the file stays within the
// first block it already has: a full disk does not stop a save. False, with
// nothing written, for an empty file (grown, a crash could leave blanks
// only, which no load takes), one longer than kInPlaceLimit, or one that
// cannot be opened for writing: the caller then replaces the file, which
// reports why. A failed write throws.
bool WriteInPlace(const boost::filesystem::path& path, std::string text) {
  // Opened below the judged folder, without following a link, and only
  // when it is the daemon's own file with no other name.
  OwnFiles::Descriptor opened;
  try {
    const auto [folder, name] = OwnFiles::SplitPath(path.string());
    const OwnFiles::Descriptor parent = OwnFiles::OpenFolder(folder, OwnFiles::Missing::Refused);
    opened = OwnFiles::OpenOwnFileAt(parent.Get(), name, O_WRONLY | O_SYNC, path.string());
  } catch (const std::system_error&) {
    // The replacement takes the name's place, and reports what fails.
    return false;
  }
  if (!opened) {
    return false;
  }
  const int fd = opened.Get();
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size == 0 || status.st_size > kInPlaceLimit ||
      static_cast<off_t>(text.size()) > kInPlaceLimit) {
    return false;
  }
  const auto length = static_cast<size_t>(status.st_size);
  if (text.size() > length) {
    const std::string blanks(text.size() - length, ' ');
    const ssize_t grown = ::pwrite(fd, blanks.data(), blanks.size(), status.st_size);
    if (grown != static_cast<ssize_t>(blanks.size())) {
      ThrowWriteFailure(path, grown < 0 ? errno : EIO);
    }
  }
  text.append(std::max(length, text.size()) - text.size(), ' ');
  const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  if (written != static_cast<ssize_t>(text.size())) {
    ThrowWriteFailure(path, written < 0 ? errno : EIO);
  }
  return true;
}

}  // namespace

EpochManager::EpochManager(EpochManagerParams& params)
    : Logger("EpochManager"),
      epochService_(std::move(params.epochService)),
      nodeId_(params.nodeId),
      epochFilePath_(boost::filesystem::path(params.rootFolder) / kEpochFileName),
      observer_(std::move(params.observer)) {
  boost::system::error_code error;
  if (!boost::filesystem::exists(params.rootFolder, error) || error) {
    ORVIK_THROW(InvalidArgumentException(), params.rootFolder);
  }
  if (!boost::filesystem::exists(epochFilePath_, error)) {
    const FileReplaceResult written = ReplaceFileContents(epochFilePath_, std::string());
    if (!written) {
      ORVIK_THROW(IoException("Could not create file: " + epochFilePath_.string() + ": " +
                              std::system_category().message(written.error)));
    }
  }
}

void EpochManager::PerformHandshake() {
  const auto [start, acknowledged] = LoadEpoch();
  ORVIK_LOG_DEBUG(*this, "Performing epoch handshake nodeId: " << nodeId_ << "startEpoch: " << start);
  currentEpoch_ = SyncCall(0, epochService_, &EpochBase::ConnectEpoch, nodeId_, start);
  ORVIK_LOG_DEBUG(*this, "Got epoch connection " << currentEpoch_);
  const uint64_t next = NextEpoch(start);
  const uint64_t previous = SyncCall(0, epochService_, &EpochBase::ReportEpoch, nodeId_, next, currentEpoch_);
  // An epoch not acknowledged may never have reached the hub: a change
  // request or a report that a lost connection or a stop cut off before it
  // was sent. The hub then holds the epoch before it, and the chain is whole;
  // refusing it would refuse every later link of a kelsum that lost nothing.
  const bool neverSent = !acknowledged && start > 0 && previous == start - 1;
  if (previous != start && !neverSent) {
    observer_("Broken epoch chain detected while executing a handshake.");
  }
  AcknowledgeEpoch(next);
  ORVIK_LOG_DEBUG(*this, "Acknowledged epoch " << next);
}

uint64_t EpochManager::GetEpoch() {
  const auto [epoch, acknowledged] = LoadEpoch();
  return acknowledged ? NextEpoch(epoch) : epoch;
}

void EpochManager::AcknowledgeEpoch(uint64_t epoch) {
  // Two requests in flight carry one epoch; when the later one ends after
  // the next epoch was taken, its acknowledgement must not move the file
  // back: the next request would send that next epoch a second time, and
  // the next start would connect from an epoch the hub has passed and take
  // its own chain for broken.
  const auto [stored, acknowledged] = LoadEpoch();
  if (stored > epoch || (stored == epoch && acknowledged)) {
    return;
  }
  SaveEpoch(epoch, true);
}

void EpochManager::NotifyObserver(const std::string& message) { observer_(message); }

std::tuple<uint64_t, bool> EpochManager::LoadEpoch() const {
  // Read once, through a descriptor below the judged folder: what is read
  // is what was looked at.
  std::optional<std::string> read;
  try {
    read = OwnFiles::ReadOwnFile(epochFilePath_.string(), kMostEpochBytes);
  } catch (const std::system_error& e) {
    ORVIK_THROW(IoException(std::string("Unable to read the epoch file: ") + e.what()), epochFilePath_.string());
  }
  if (!read || read->empty()) {
    return {0, true};
  }
  const std::string& text = *read;
  rapidjson::Document document;
  // The text ends at its first NUL byte.
  document.Parse(text.c_str());
  const bool valid = !document.HasParseError() && document.IsObject() &&
                     (!document.HasMember("clientEpoch") || document["clientEpoch"].IsUint64());
  if (!valid) {
    ORVIK_LOG_ERROR(*this, "Could not parse the epoch file: " << epochFilePath_.string());
    ORVIK_THROW(MetadataCorruptedException("Could not parse the epoch file."), epochFilePath_.string());
  }
  const uint64_t epoch = document.HasMember("clientEpoch") ? document["clientEpoch"].GetUint64() : 0;
  const bool acknowledged = document.HasMember("acknowledged") && document["acknowledged"].IsTrue();
  ORVIK_LOG_DEBUG(*this, "Loaded info from epoch file: epoch=" << epoch << ", acknowledged=" << acknowledged);
  return {epoch, acknowledged};
}

void EpochManager::SaveEpoch(uint64_t epoch, bool acknowledged) {
  ORVIK_LOG_TRACE(*this, "SaveEpoch " << epoch << ", ack=" << acknowledged);
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("clientEpoch");
  writer.Uint64(epoch);
  writer.Key("acknowledged");
  writer.Bool(acknowledged);
  writer.EndObject();
  // Each change request saves twice, before it is sent and when it is over:
  // written in place, a save costs one synchronous write (two when the text
  // grows: an epoch with more digits) instead of a new file's two syncs, and
  // needs no room on the device. Only the first save into the empty file
  // made at construction replaces it.
  std::string text(buffer.GetString(), buffer.GetSize());
  if (WriteInPlace(epochFilePath_, text)) {
    return;
  }
  const FileReplaceResult written = ReplaceFileContents(epochFilePath_, text);
  if (!written) {
    ThrowWriteFailure(epochFilePath_, written.error);
  }
}

uint64_t EpochManager::NextEpoch(uint64_t epoch) {
  // Wrapping to 0 would restart the chain the hub checks against.
  if (epoch == std::numeric_limits<uint64_t>::max()) {
    ORVIK_THROW(InvalidStateException("The epoch has no successor"), epoch);
  }
  SaveEpoch(epoch + 1, false);
  return epoch + 1;
}

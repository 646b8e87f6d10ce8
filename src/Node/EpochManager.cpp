#include "Node/EpochManager.h"

#include <sys/stat.h>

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
#include "Common/Utils/CloseOnExecFiles.h"

namespace {

constexpr char kEpochFileName[] = "epoch.cfg";

[[noreturn]] void ThrowWriteFailure(const boost::filesystem::path& path, int error) {
  ORVIK_THROW(IoException("Unable to write the epoch file"), path.string(), std::system_category().message(error));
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

void EpochManager::AcknowledgeEpoch(uint64_t epoch) { SaveEpoch(epoch, true); }

void EpochManager::NotifyObserver(const std::string& message) { observer_(message); }

std::tuple<uint64_t, bool> EpochManager::LoadEpoch() const {
  struct stat status {};
  if (::stat(epochFilePath_.c_str(), &status) != 0 || status.st_size == 0) {
    return {0, true};
  }
  const std::optional<std::string> read = ReadFileCloseOnExec(epochFilePath_.string());
  if (!read) {
    ORVIK_THROW(IoException("Unable to read the epoch file"), epochFilePath_.string());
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
  const FileReplaceResult written =
      ReplaceFileContents(epochFilePath_, std::string(buffer.GetString(), buffer.GetSize()));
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

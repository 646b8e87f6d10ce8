/*
 * Turns an entry's state into one indented JSON object of five texts and back again. The two
 * functions share the member names and the words "yes" and "no", so a change to one must be made
 * in the other.
 */
#include "FileSystem/Pinning/FsEntryStateJson.h"

#include <cstdint>
#include <sstream>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "FileSystem/Client/RemoteUploadStateText.h"
#include "FileSystem/Interface/Pinning.h"

namespace {

constexpr unsigned int kIndent = 4;

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string FsEntryStateToJson(const FsEntryStateRecord& state) {
  Poco::JSON::Object object;
  object.set("PinState", PinStateToString(static_cast<PinState>(state.pinState)));
  object.set("IsDirty", YesNo(state.dirty));
  object.set("RemoteUpload", RemoteUploadStateToString(state.remoteUpload));
  object.set("IsVirtual", YesNo(state.isVirtual));
  object.set("IsExternalFile", YesNo(state.isExternalFile));
  std::ostringstream text;
  object.stringify(text, kIndent);
  return text.str();
}

FsEntryStateRecord FsEntryStateFromJson(const std::string& json) {
  const Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
  // Each member is read as text whatever its JSON type: a JSON true becomes "true", which is not
  // "yes" and so reads as false.
  const auto text = [&object](const std::string& key) { return object->get(key).convert<std::string>(); };
  FsEntryStateRecord state;
  // The record holds the pin state as a plain byte, hence the cast here and its reverse in the
  // writer.
  state.pinState = static_cast<uint8_t>(PinStateFromString(text("PinState")));
  state.dirty = text("IsDirty") == "yes";
  state.remoteUpload = RemoteUploadStateFromString(text("RemoteUpload"));
  state.isVirtual = text("IsVirtual") == "yes";
  state.isExternalFile = text("IsExternalFile") == "yes";
  return state;
}

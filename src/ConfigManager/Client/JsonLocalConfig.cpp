#include "ConfigManager/Client/JsonLocalConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include "Common/Utils/ScopedAction.h"
#include "Platform/Unix/FileReplace.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"

namespace Config {

namespace {

constexpr const char* kVersionMember = "_settingsVer";
constexpr const char* kSettingsMember = "settings";
constexpr unsigned int kIndentation = 2;

std::string SystemErrorText(int error) { return std::system_category().message(error); }

[[noreturn]] void ThrowUnableToOpen(const boost::filesystem::path& path, const std::string& reason) {
  ORVIK_THROW(InvalidSettingsConfigFile("Unable to open the settings config file"), path, reason);
}

[[noreturn]] void ThrowUnableToParse() {
  ORVIK_THROW(InvalidSettingsConfigFile("Unable to parse the settings config file"));
}

// The whole content of the regular file at `path`. Anything else in its
// place is refused before it is read: a directory cannot be read as text,
// and reading a FIFO or a device could wait for a writer forever (hence
// O_NONBLOCK, which also keeps the open of a FIFO from waiting).
std::string ReadRegularFile(const boost::filesystem::path& path) {
  // Never through a link: the file is the daemon's own, in its own folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ThrowUnableToOpen(path, SystemErrorText(errno));
  }
  const ScopedAction closer([fd] { ::close(fd); });
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ThrowUnableToOpen(path, SystemErrorText(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    ThrowUnableToOpen(path, SystemErrorText(EISDIR));
  }
  if (!S_ISREG(status.st_mode)) {
    ThrowUnableToOpen(path, "Not a regular file");
  }
  if (status.st_uid != ::geteuid()) {
    ThrowUnableToOpen(path, "The file belongs to another user");
  }
  std::string content;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      ORVIK_THROW(InvalidSettingsConfigFile("Unable to read the settings config file"), path,
                  SystemErrorText(errno));
    }
    if (got == 0) {
      return content;
    }
    content.append(chunk, static_cast<size_t>(got));
  }
}

// "_settingsVer" as an integer: a JSON number without a fraction or a
// string of decimal digits. A fraction (1.9) or a boolean would otherwise be
// converted to 1.
uint16_t VersionOf(const Poco::Dynamic::Var& member) {
  if (member.isString()) {
    const std::string text = member.extract<std::string>();
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ThrowUnableToParse();
    }
  } else if (member.isBoolean() || !member.isNumeric()) {
    ThrowUnableToParse();
  } else if (!member.isInteger()) {
    const double value = member.convert<double>();
    if (value != std::floor(value)) {
      ThrowUnableToParse();
    }
  }
  return member.convert<uint16_t>();
}

[[noreturn]] void ThrowUnableToWrite(const boost::filesystem::path& path, int error) {
  ORVIK_THROW(InvalidSettingsConfigFile("Unable to write the settings config file"), path, SystemErrorText(error));
}

void ReplaceFile(const boost::filesystem::path& target, const std::string& text) {
  const FileReplaceResult written = ReplaceFileContents(target, text);
  if (written.opening) {
    ThrowUnableToOpen(target, SystemErrorText(written.error));
  }
  if (!written) {
    ThrowUnableToWrite(target, written.error);
  }
}

// The file's layout: members in ascending byte order of their keys, one
// member or element per line, kIndentation blanks per level, " : " between
// key and value, empty objects and arrays as "{}" and "[]", and no line
// break after the last brace. Scalars are written by the JSON library.
void WriteJson(const Poco::Dynamic::Var& value, std::ostream& out, unsigned int level);

void Indent(std::ostream& out, unsigned int level) {
  out << std::string(static_cast<size_t>(level) * kIndentation, ' ');
}

void WriteObject(const Poco::JSON::Object& object, std::ostream& out, unsigned int level) {
  std::vector<std::string> keys = object.getNames();
  if (keys.empty()) {
    out << "{}";
    return;
  }
  std::sort(keys.begin(), keys.end());
  out << "{\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    Indent(out, level + 1);
    Poco::JSON::Stringifier::formatString(keys[i], out);
    out << " : ";
    WriteJson(object.get(keys[i]), out, level + 1);
    out << (i + 1 < keys.size() ? ",\n" : "\n");
  }
  Indent(out, level);
  out << "}";
}

void WriteArray(const Poco::JSON::Array& array, std::ostream& out, unsigned int level) {
  if (array.size() == 0) {
    out << "[]";
    return;
  }
  out << "[\n";
  for (size_t i = 0; i < array.size(); ++i) {
    Indent(out, level + 1);
    WriteJson(array.get(static_cast<unsigned int>(i)), out, level + 1);
    out << (i + 1 < array.size() ? ",\n" : "\n");
  }
  Indent(out, level);
  out << "]";
}

void WriteJson(const Poco::Dynamic::Var& value, std::ostream& out, unsigned int level) {
  const std::type_info& type = value.type();
  if (type == typeid(Poco::JSON::Object::Ptr)) {
    const auto& object = value.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) {
      out << "null";
    } else {
      WriteObject(*object, out, level);
    }
  } else if (type == typeid(Poco::JSON::Object)) {
    WriteObject(value.extract<Poco::JSON::Object>(), out, level);
  } else if (type == typeid(Poco::JSON::Array::Ptr)) {
    const auto& array = value.extract<Poco::JSON::Array::Ptr>();
    if (array.isNull()) {
      out << "null";
    } else {
      WriteArray(*array, out, level);
    }
  } else if (type == typeid(Poco::JSON::Array)) {
    WriteArray(value.extract<Poco::JSON::Array>(), out, level);
  } else {
    Poco::JSON::Stringifier::stringify(value, out);
  }
}

// "Not found" (also a missing directory on the way) is an answer; any other
// failure of the query is boost's filesystem_error.
bool IsPresent(const boost::filesystem::path& path) {
  return boost::filesystem::symlink_status(path).type() != boost::filesystem::file_not_found;
}

}  // namespace

JsonLocalConfig::JsonLocalConfig(const boost::filesystem::path& directory) : path_(directory / kFileName) {}

bool JsonLocalConfig::Exists(const boost::filesystem::path& directory) { return IsPresent(directory / kFileName); }

JsonObjectPtr JsonLocalConfig::ReadSettings() const {
  const std::string content = ReadRegularFile(path_);
  Poco::JSON::Object::Ptr root;
  uint16_t version = 0;
  try {
    Poco::JSON::Parser parser;
    root = parser.parse(content).extract<Poco::JSON::Object::Ptr>();
    if (root.isNull()) {
      throw Poco::JSON::JSONException("The root is not an object");
    }
    version = VersionOf(root->get(kVersionMember));
  } catch (const Poco::Exception&) {
    ThrowUnableToParse();
  }
  ValidateVersion(version);
  return root->getObject(kSettingsMember);
}

void JsonLocalConfig::WriteSettings(const JsonObjectPtr& settings) const {
  Poco::JSON::Object root;
  root.set(kSettingsMember, settings);
  root.set(kVersionMember, static_cast<int>(kSettingsVersion));
  std::ostringstream text;
  WriteObject(root, text, 0);
  ReplaceFile(path_, text.str());
}

void JsonLocalConfig::Clear() const {
  Poco::JSON::Object::Ptr empty = new Poco::JSON::Object();
  WriteSettings(empty);
}

bool JsonLocalConfig::Remove() const {
  if (!IsPresent(path_)) {
    return true;
  }
  boost::system::error_code error;
  boost::filesystem::remove(path_, error);
  return !error;
}

void JsonLocalConfig::ValidateVersion(uint16_t version) {
  if (version != kSettingsVersion) {
    ORVIK_THROW(InvalidSettingsConfigFile("Invalid settings version"));
  }
}

}  // namespace Config

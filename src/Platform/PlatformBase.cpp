#include "Platform/PlatformBase.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/filesystem/operations.hpp>
#include <Poco/Environment.h>
#include <Poco/Path.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "Platform/PathUtils.h"

namespace {

constexpr const char kNoPlatform[] = "No platform specified";

bool IsRefusedCharacter(unsigned char c) {
  if (c < 0x20) {
    return true;
  }
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

bool IsReservedPrefix(const std::string& text) {
  return text.compare(0, 3, "com") == 0 || text.compare(0, 3, "lpt") == 0;
}

}  // namespace

std::string PlatformBase::GetMachineId() { ORVIK_THROW(NotImplementedException(kNoPlatform)); }

std::string PlatformBase::GetHypervisorName() { ORVIK_THROW(NotImplementedException(kNoPlatform)); }

std::string PlatformBase::GetHostName() {
  try {
    boost::system::error_code error;
    std::string name = boost::asio::ip::host_name(error);
    if (error) {
      return "unknown";
    }
    return name;
  } catch (...) {
    return "unknown";
  }
}

void PlatformBase::WipeMemory(void* data, std::size_t length) noexcept {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = 0;
  }
}

// -- Path texts -----------------------------------------------------------------

std::string PlatformBase::StripTrailingSeparators(const std::string& text) {
  const std::size_t last = text.find_last_not_of("/\\");
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

bool PlatformBase::ArePathsEqual(const std::string& first, const std::string& second) {
  return StripTrailingSeparators(first) == StripTrailingSeparators(second);
}

bool PlatformBase::HasTrailingSeparator(const std::string& text) { return !text.empty() && text.back() == '/'; }

PlatformBase::path PlatformBase::MakeAbsolutePath(const path& p) {
  const std::string& text = p.string();
  if (!text.empty() && text.front() == '~') {
    return p;
  }
  if (p.empty() || p.has_root_directory()) {
    return p;
  }
  return boost::filesystem::current_path() / p;
}

PlatformBase::path PlatformBase::CanonicalizePath(const path& p) {
  if (p.empty()) {
    return p;
  }
  const path stripped(StripTrailingSeparators(p.string()));
  if (!stripped.has_relative_path()) {
    return stripped;
  }
  const path absolute = boost::filesystem::absolute(stripped, boost::filesystem::current_path());
  boost::system::error_code error;
  const path current = boost::filesystem::current_path(error);
  if (error) {
    return absolute;
  }
  path canonical = boost::filesystem::weakly_canonical(absolute, current, error);
  if (error) {
    return absolute;
  }
  return canonical;
}

bool PlatformBase::IsSubPath(const path& base, const path& p, path* rest) { return IsWithinPath(base, p, rest); }

bool PlatformBase::IsMediaPath(const path& p) {
  auto it = p.begin();
  if (it == p.end() || ++it == p.end()) {
    return false;
  }
  return *it == "media";
}

// -- Names -------------------------------------------------------------------------

bool PlatformBase::IsCompatibleName(const std::string& name) {
  if (name.empty()) {
    return true;
  }
  if (name.back() == '.' || name.back() == ' ') {
    return false;
  }
  for (const char c : name) {
    if (IsRefusedCharacter(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return !IsReservedDeviceName(name);
}

bool PlatformBase::IsCompatibleFileName(const path& p) { return IsCompatibleName(p.filename().string()); }

bool PlatformBase::IsReservedDeviceName(const std::string& name) {
  std::string stem = name;
  if (name != "." && name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      stem = name.substr(0, dot);
    }
  }
  const std::string lower = Utf8ToLower(stem);
  switch (lower.size()) {
    case 3:
      return lower == "con" || lower == "prn" || lower == "aux" || lower == "nul";
    case 4:
      return lower[3] >= '0' && lower[3] <= '9' && IsReservedPrefix(lower);
    case 5: {
      // Superscript one, two and three in UTF-8.
      const bool superscript =
          lower[3] == '\xC2' && (lower[4] == '\xB9' || lower[4] == '\xB2' || lower[4] == '\xB3');
      return superscript && IsReservedPrefix(lower);
    }
    default:
      return false;
  }
}

// -- Mount points -------------------------------------------------------------------

PlatformBase::path PlatformBase::GetMountRoot(int32_t hostType) {
  switch (hostType) {
    case 0:
      return path("C:\\") / "Volumes";
    case 1:
    case 3:
      return path("/Volumes");
    case 2:
    case 4:
      return path("/media");
    default:
      return path();
  }
}

PlatformBase::path PlatformBase::GetDefaultMountPoint(int32_t hostType, const std::string& fullKelsumName) {
  std::string kelsum = fullKelsumName;
  std::string workspace = fullKelsumName;
  const std::size_t dot = fullKelsumName.rfind('.');
  if (dot != std::string::npos) {
    kelsum = fullKelsumName.substr(0, dot);
    workspace = fullKelsumName.substr(dot + 1);
  }
  path mountPoint = GetMountRoot(hostType) / workspace / kelsum;
  mountPoint.remove_trailing_separator();
  return mountPoint;
}

PlatformBase::path PlatformBase::GetMediaMountPoint(const std::string& name) { return path("/media/" + name); }

PlatformBase::path PlatformBase::GetHomeMountPoint(const std::string& name) {
  const std::string home = Poco::Environment::has("HOME") ? Poco::Environment::get("HOME") : Poco::Path::home();
  std::string text = (path(home) / "Orvik" / name).string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return path(text);
}

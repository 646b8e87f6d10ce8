#include "Platform/Linux/OrvikPortFinderLinux.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

namespace {

constexpr const char kTcpTable[] = "/proc/net/tcp";
constexpr std::size_t kMinimumFields = 16;

bool ParseUInt32Word(const std::string& word, uint32_t& value) {
  if (word.empty() || word.size() > 10) {
    return false;
  }
  uint64_t number = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > UINT32_MAX) {
    return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

constexpr const char kProcRoot[] = "/proc";
constexpr const char kSocketLinkPrefix[] = "socket:[";

// The lines of /proc/<pid>/maps: "start-end perms offset device inode path".
// Empty when the process has gone or is another user's.
std::vector<std::string> MapLines(const std::string& pid) {
  std::ifstream maps(std::string(kProcRoot) + "/" + pid + "/maps");
  std::vector<std::string> lines;
  for (std::string line; std::getline(maps, line);) {
    lines.push_back(std::move(line));
  }
  return lines;
}

// The path a map line names ("" for an anonymous mapping).
std::string MappedPath(const std::string& line) {
  std::istringstream fields(line);
  std::string range, perms, offset, device, inode, path;
  fields >> range >> perms >> offset >> device >> inode;
  std::getline(fields >> std::ws, path);
  return path;
}

// The file name of the image (executable or shared object) this process
// maps at `address`: every build and installation of the code carries the
// same name, so instances of other builds are found too and told apart
// afterwards by what they answer.
std::string ImageNameOf(uintptr_t address) {
  for (const std::string& line : MapLines("self")) {
    unsigned long long low = 0;
    unsigned long long high = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &low, &high) != 2 || address < low || address >= high) {
      continue;
    }
    const std::string path = MappedPath(line);
    return path.empty() || path[0] != '/' ? std::string() : boost::filesystem::path(path).filename().string();
  }
  return std::string();
}

bool MapsImageNamed(const std::string& pid, const std::string& image) {
  for (const std::string& line : MapLines(pid)) {
    const std::string path = MappedPath(line);
    if (!path.empty() && path[0] == '/' && boost::filesystem::path(path).filename().string() == image) {
      return true;
    }
  }
  return false;
}

// The inodes of the sockets among the descriptors of the process.
void AppendSocketInodes(const std::string& pid, std::vector<uint32_t>* inodes) {
  const std::size_t prefixLength = sizeof kSocketLinkPrefix - 1;
  boost::system::error_code error;
  const boost::filesystem::path descriptors = boost::filesystem::path(kProcRoot) / pid / "fd";
  for (boost::filesystem::directory_iterator it(descriptors, error), end; !error && it != end; it.increment(error)) {
    boost::system::error_code ignored;
    const std::string target = boost::filesystem::read_symlink(it->path(), ignored).string();
    if (target.size() <= prefixLength + 1 || target.compare(0, prefixLength, kSocketLinkPrefix) != 0 ||
        target.back() != ']') {
      continue;
    }
    uint32_t inode = 0;
    if (ParseUInt32Word(target.substr(prefixLength, target.size() - prefixLength - 1), inode)) {
      inodes->push_back(inode);
    }
  }
}

}  // namespace

std::vector<uint16_t> OrvikPortFinderLinux::FindPorts() {
  FILE* file = std::fopen(kTcpTable, "re");
  if (file == nullptr) {
    ORVIK_THROW(IoException(std::string("Failed to open TCP table: ") + std::strerror(errno)));
  }
  std::string table;
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n') {
  }
  char piece[8192];
  std::size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) {
    table.append(piece, n);
  }
  std::fclose(file);
  return FindPortsInTable(table, GetInstanceSocketInodes());
}

std::vector<uint16_t> OrvikPortFinderLinux::FindPortsInTable(const std::string& table,
                                                             const std::vector<uint32_t>& instanceInodes) {
  const std::set<uint32_t> inodes(instanceInodes.begin(), instanceInodes.end());
  std::set<uint16_t> ports;
  for (const std::string& line : Tokenize(table, '\n')) {
    const TcpTableEntry entry = ParseTcpTableLine(line);
    if (!entry.valid || FormatIPv4Address(entry.address) != "127.0.0.1" || inodes.count(entry.inode) == 0) {
      continue;
    }
    ports.insert(static_cast<uint16_t>(entry.port));
  }
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

TcpTableEntry OrvikPortFinderLinux::ParseTcpTableLine(const std::string& line) {
  TcpTableEntry entry;
  const std::vector<std::string> fields = Tokenize(line, ' ');
  if (fields.size() < kMinimumFields) {
    return entry;
  }
  if (fields[5].compare(0, 2, "03") == 0) {
    return entry;
  }
  const std::vector<std::string> local = SplitByDelimiter(fields[1], ':');
  if (local.size() != 2) {
    return entry;
  }
  entry.address = static_cast<uint32_t>(std::stoul(local[0], nullptr, 16));
  entry.port = static_cast<uint32_t>(std::stoul(local[1], nullptr, 16));
  entry.uid = static_cast<uint32_t>(std::stoul(fields[7], nullptr, 10));
  entry.inode = static_cast<uint32_t>(std::stoul(fields[9], nullptr, 10));
  entry.valid = true;
  return entry;
}

std::vector<uint32_t> OrvikPortFinderLinux::GetInstanceSocketInodes() {
  // Listed here, in the process, from the kernel's own records: a lister
  // started as a program would take its path from whatever host runs this
  // code (the Python interpreter runs a script of the current directory
  // given such a path), and a caller of the port finder need not be trusted.
  const std::string image = ImageNameOf(reinterpret_cast<uintptr_t>(&OrvikPortFinderLinux::GetInstanceSocketInodes));
  std::vector<uint32_t> inodes;
  if (image.empty()) {
    return inodes;
  }
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it(kProcRoot, error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || !MapsImageNamed(pid, image)) {
      continue;
    }
    AppendSocketInodes(pid, &inodes);
  }
  return inodes;
}

std::string OrvikPortFinderLinux::FormatIPv4Address(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr value{};
  std::memcpy(&value, &address, sizeof value);
  return ::inet_ntop(AF_INET, &value, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

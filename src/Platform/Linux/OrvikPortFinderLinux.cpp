#include "Platform/Linux/OrvikPortFinderLinux.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <boost/filesystem/operations.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"
#include "Platform/Internal/Subprocess.h"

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
  const boost::filesystem::path executable = boost::filesystem::canonical("/proc/self/exe");
  return ReadInodesFrom(executable.string(), {"sudo", "--get-orvik-inodes"});
}

std::vector<uint32_t> OrvikPortFinderLinux::ReadInodesFrom(const std::string& program,
                                                           const std::vector<std::string>& args) {
  PlatformInternal::Pipe pipe;
  const pid_t pid = PlatformInternal::Spawn({program, args, pipe.WriteEnd(), pipe.WriteEnd()});
  pipe.CloseWriteEnd();
  if (pid < 0) {
    ORVIK_THROW(SystemException("Could not start " + program + ": " + std::strerror(static_cast<int>(-pid))));
  }
  std::string output;
  PlatformInternal::ReadToEnd(pipe.ReadEnd(), &output);
  PlatformInternal::WaitForExit(pid);

  std::vector<uint32_t> inodes;
  std::size_t position = 0;
  const char* const kWhiteSpace = " \t\n\r\f\v";
  while ((position = output.find_first_not_of(kWhiteSpace, position)) != std::string::npos) {
    const std::size_t end = output.find_first_of(kWhiteSpace, position);
    uint32_t inode = 0;
    if (!ParseUInt32Word(output.substr(position, end - position), inode)) {
      break;
    }
    inodes.push_back(inode);
    position = end;
  }
  return inodes;
}

std::string OrvikPortFinderLinux::FormatIPv4Address(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr value{};
  std::memcpy(&value, &address, sizeof value);
  return ::inet_ntop(AF_INET, &value, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

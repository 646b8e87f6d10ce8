// Finding the local REST ports of running instances from the kernel's table
// of IPv4 TCP sockets (/proc/net/tcp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One parsed line of the TCP table. An entry whose `valid` is false carries
// no other meaning.
struct TcpTableEntry {
  uint32_t address = 0;  // IPv4, bytes in network order in memory
  uint32_t port = 0;
  uint32_t uid = 0;
  uint32_t inode = 0;
  bool valid = false;
};

class OrvikPortFinderLinux {
 public:
  // The ports bound to 127.0.0.1 by sockets of instances
  // (GetInstanceSocketInodes), ascending and without duplicates; listening and connected
  // sockets count alike. Throws IoException "Failed to open TCP table: ..."
  // when /proc/net/tcp cannot be opened, and std::invalid_argument /
  // std::out_of_range ("stoul") for a malformed number field.
  static std::vector<uint16_t> FindPorts();

  // The ports of FindPorts for a table text (heading line already removed).
  static std::vector<uint16_t> FindPortsInTable(const std::string& table,
                                                const std::vector<uint32_t>& instanceInodes);

  // Splits one table line at runs of blanks: fewer than 16 fields, a
  // time-wait timer (field 5 beginning "03") or a local address field
  // without exactly one ":" give an invalid entry.
  static TcpTableEntry ParseTcpTableLine(const std::string& line);

  // The inodes of the sockets held by the processes of instances that this
  // process may look into (its user's): those that map an image of the same
  // file name as the one holding this code (the module, or the program it
  // is linked into), this process among them. Runs no program.
  static std::vector<uint32_t> GetInstanceSocketInodes();

  // Dotted text of an IPv4 address held in network byte order in memory.
  static std::string FormatIPv4Address(uint32_t address);
};

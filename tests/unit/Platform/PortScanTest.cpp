#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Platform/Linux/OrvikPortFinderLinux.h"
#include "Platform/Platform.h"
#include "PlatformTestSupport.h"

namespace {

constexpr char kInodesVariable[] = "ORVIK_TEST_INSTANCE_INODES";

// The port scan starts the running program as its inode lister. When this
// test program is started that way, it answers with the inodes the test put
// in the environment and exits before any test runs.
const bool kStartedAsInodeLister = [] {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (arguments.find(std::string("\0--get-orvik-inodes\0", 20)) == std::string::npos) {
    return false;
  }
  const char* inodes = std::getenv(kInodesVariable);
  std::printf("%s\n", inodes != nullptr ? inodes : "");
  std::fflush(stdout);
  std::_Exit(0);
}();

// A table line as the kernel writes it.
std::string Line(const std::string& local, const std::string& timer, uint32_t inode,
                 const std::string& state = "0A") {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 " + timer + " 00000000  1000        0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0";
}

TEST(TcpTableTest, ParsesTheFieldsOfALine) {
  const TcpTableEntry entry = OrvikPortFinderLinux::ParseTcpTableLine(Line("0100007F:1E5F", "00:00000000", 123456));
  ASSERT_TRUE(entry.valid);
  EXPECT_EQ(OrvikPortFinderLinux::FormatIPv4Address(entry.address), "127.0.0.1");
  EXPECT_EQ(entry.port, 7775u);
  EXPECT_EQ(entry.uid, 1000u);
  EXPECT_EQ(entry.inode, 123456u);
}

TEST(TcpTableTest, IgnoresTimeWaitShortAndMalformedAddressLines) {
  const std::string lines[] = {
      Line("0100007F:1E5F", "03:00001234", 7, "06"),
      "   0: 0100007F:1E5F 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 7",
      Line("0100007F1E5F", "00:00000000", 7),
      Line("0100007F:1E5F:1", "00:00000000", 7),
      "",
  };
  for (const std::string& line : lines) {
    EXPECT_FALSE(OrvikPortFinderLinux::ParseTcpTableLine(line).valid) << line;
  }
}

TEST(TcpTableTest, MalformedNumbersFailTheScan) {
  EXPECT_THROW(OrvikPortFinderLinux::ParseTcpTableLine(Line("XYZ:1E5F", "00:00000000", 7)), std::invalid_argument);
  EXPECT_THROW(OrvikPortFinderLinux::ParseTcpTableLine(Line("0100007F:FFFFFFFFFFFFFFFFFFFF", "00:00000000", 7)),
               std::out_of_range);
}

TEST(TcpTableTest, FormatsAddressesFromNetworkOrder) {
  EXPECT_EQ(OrvikPortFinderLinux::FormatIPv4Address(0x0100007F), "127.0.0.1");
  EXPECT_EQ(OrvikPortFinderLinux::FormatIPv4Address(0), "0.0.0.0");
  EXPECT_EQ(OrvikPortFinderLinux::FormatIPv4Address(0x0A01A8C0), "192.168.1.10");
}

TEST(TcpTableTest, KeepsLoopbackPortsOfInstanceSockets) {
  const std::string table = Line("0100007F:2710", "00:00000000", 11) + "\n" +        // 10000
                            Line("0100007F:1E5F", "00:00000000", 12) + "\n" +        // 7775
                            Line("00000000:1F90", "00:00000000", 13) + "\n" +        // 0.0.0.0:8080
                            Line("0A01A8C0:1F91", "00:00000000", 14) + "\n" +        // other address
                            Line("0100007F:1E5F", "00:00000000", 15, "01") + "\n" +  // same port
                            Line("0100007F:0050", "00:00000000", 99) + "\n" +        // not an instance
                            Line("0100007F:0051", "03:00000010", 16, "06") + "\n";   // time-wait
  EXPECT_EQ(OrvikPortFinderLinux::FindPortsInTable(table, {11, 12, 13, 14, 15, 16}),
            (std::vector<uint16_t>{7775, 10000}));
  EXPECT_TRUE(OrvikPortFinderLinux::FindPortsInTable(table, {}).empty());
  EXPECT_TRUE(OrvikPortFinderLinux::FindPortsInTable("", {11}).empty());
}

TEST(InodeListerTest, ReadsNumbersUpToTheFirstOtherWord) {
  EXPECT_EQ(OrvikPortFinderLinux::ReadInodesFrom("echo", {"12\n 34\t4294967295 x 56"}),
            (std::vector<uint32_t>{12, 34, 4294967295u}));
  EXPECT_EQ(OrvikPortFinderLinux::ReadInodesFrom("echo", {"4294967296 1"}), (std::vector<uint32_t>{}));
  EXPECT_EQ(OrvikPortFinderLinux::ReadInodesFrom("sh", {"-c", "echo 5 >&2; exit 3"}), (std::vector<uint32_t>{5}));
  EXPECT_EQ(MessageOf<SystemException>([] { OrvikPortFinderLinux::ReadInodesFrom("no-such-program-here", {}); }),
            "Could not start no-such-program-here: No such file or directory");
}

// A socket of this process and its inode.
struct Socket {
  int fd = -1;
  uint32_t inode = 0;
  ~Socket() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

void Track(Socket& socket) {
  struct stat status {};
  ASSERT_EQ(::fstat(socket.fd, &status), 0);
  socket.inode = static_cast<uint32_t>(status.st_ino);
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(PortScanTest, FindsTheListeningAndAcceptedSocketsOfAnInstance) {
  Socket listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  Track(listener);
  const uint16_t port = LocalPort(listener.fd);

  Socket client;
  client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  address.sin_port = htons(port);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket accepted;
  accepted.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted.fd, 0);
  Track(accepted);
  Track(client);

  // The instance owns the listener and the accepted connection; the client
  // end (another port on 127.0.0.1) belongs to no instance.
  const std::string inodes = std::to_string(listener.inode) + " " + std::to_string(accepted.inode);
  ::setenv(kInodesVariable, inodes.c_str(), 1);
  EXPECT_EQ(OrvikPortFinderLinux::GetInstanceSocketInodes(),
            (std::vector<uint32_t>{listener.inode, accepted.inode}));
  EXPECT_EQ(Platform::FindPorts(), std::vector<uint16_t>{port});

  ::setenv(kInodesVariable, std::to_string(client.inode).c_str(), 1);
  EXPECT_EQ(Platform::FindPorts(), std::vector<uint16_t>{LocalPort(client.fd)});

  ::setenv(kInodesVariable, "", 1);
  EXPECT_TRUE(Platform::FindPorts().empty());
  ::unsetenv(kInodesVariable);
  EXPECT_FALSE(kStartedAsInodeLister);
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Platform/Linux/OrvikPortFinderLinux.h"
#include "Platform/Platform.h"
#include "PlatformTestSupport.h"

namespace {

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

// A socket of 127.0.0.1 listening on a port the system picks.
int ListenOnLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    return -1;
  }
  return fd;
}

// Another process that listens on 127.0.0.1 until the test ends it: a fork
// of this program (an instance: it maps the same image), or a Python program
// (no instance). Its port comes back through a pipe.
class ListeningChild {
 public:
  explicit ListeningChild(bool instance) {
    int report[2];
    int hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(report[1], STDOUT_FILENO);
      ::dup2(hold[0], STDIN_FILENO);
      // Without an exec nothing closes these: the end of the hold would never come.
      ::close(hold[1]);
      ::close(report[0]);
      if (!instance) {
        const char* const program =
            "import socket, sys\n"
            "s = socket.socket()\n"
            "s.bind(('127.0.0.1', 0))\n"
            "s.listen()\n"
            "print(s.getsockname()[1], flush=True)\n"
            "sys.stdin.read()\n";
        ::execl("/usr/bin/python3", "python3", "-c", program, static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      const int fd = ListenOnLoopback();
      const std::string text = std::to_string(fd >= 0 ? LocalPort(fd) : 0) + "\n";
      if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) {
        std::_Exit(1);
      }
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
      std::_Exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    std::string text;
    char byte;
    while (::read(report[0], &byte, 1) == 1 && byte != '\n') {
      text.push_back(byte);
    }
    ::close(report[0]);
    port_ = static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 10));
  }

  ~ListeningChild() {
    if (hold_ >= 0) {
      ::close(hold_);
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
    }
  }

  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  uint16_t port_ = 0;
};

bool Holds(const std::vector<uint16_t>& ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

TEST(PortScanTest, FindsTheSocketsOfThisAndOtherInstancesAndNoneOfOtherPrograms) {
  Socket listener;
  listener.fd = ListenOnLoopback();
  ASSERT_GE(listener.fd, 0);
  Track(listener);
  const uint16_t port = LocalPort(listener.fd);

  Socket client;
  client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket accepted;
  accepted.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted.fd, 0);
  Track(accepted);
  Track(client);

  const std::vector<uint32_t> inodes = OrvikPortFinderLinux::GetInstanceSocketInodes();
  for (const uint32_t inode : {listener.inode, accepted.inode, client.inode}) {
    EXPECT_NE(std::find(inodes.begin(), inodes.end(), inode), inodes.end()) << inode;
  }

  const ListeningChild instance(true);
  const ListeningChild stranger(false);
  ASSERT_NE(instance.Port(), 0);
  ASSERT_NE(stranger.Port(), 0);
  const std::vector<uint16_t> ports = Platform::FindPorts();
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  EXPECT_TRUE(Holds(ports, port));
  EXPECT_TRUE(Holds(ports, LocalPort(client.fd)));
  EXPECT_TRUE(Holds(ports, instance.Port()));
  EXPECT_FALSE(Holds(ports, stranger.Port()));
}

}  // namespace

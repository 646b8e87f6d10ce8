#include "RestTestSupport.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <cctype>

namespace RestTest {

RawReply Exchange(uint16_t port, const std::string& request) {
  Poco::Net::StreamSocket socket;
  socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
  socket.setReceiveTimeout(Poco::Timespan(10, 0));
  std::size_t sent = 0;
  while (sent < request.size()) {
    sent +=
        static_cast<std::size_t>(socket.sendBytes(request.data() + sent, static_cast<int>(request.size() - sent)));
  }
  std::string text;
  char buffer[8192];
  int n = 0;
  while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }

  RawReply reply;
  const auto headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string::npos) {
    return reply;
  }
  reply.body = text.substr(headerEnd + 4);
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < headerEnd) {
    auto lineEnd = text.find("\r\n", lineStart);
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      reply.statusLine = line;
      const auto space = line.find(' ');
      reply.status = std::stoi(line.substr(space + 1, 3));
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
  }
  return reply;
}

std::string Request(const std::string& method, const std::string& target, const std::string& extraHeaders,
                    const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (!body.empty()) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

}  // namespace RestTest

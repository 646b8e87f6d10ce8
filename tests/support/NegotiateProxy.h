// A small HTTP proxy on 127.0.0.1 that asks for Negotiate authentication: it
// answers a CONNECT without the expected token with a scripted 407 (or any
// other answer), one with the token with 200, and then relays the tunnel to
// the named port of 127.0.0.1. Every CONNECT is recorded with the number of
// the connection it came on.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "Common/ThreadAnnotations.h"

class NegotiateProxy {
 public:
  struct Connect {
    int connection = 0;  // from 1, in accept order
    std::string target;  // the request target, "host:port"
    std::vector<std::pair<std::string, std::string>> headers;

    std::string Header(const std::string& name) const {
      for (const auto& [key, value] : headers) {
        if (Lower(key) == Lower(name)) {
          return value;
        }
      }
      return "";
    }
  };

  /// `challenge` is the whole answer (status line, headers, blank line and
  /// body) to a CONNECT without the right token (empty: every CONNECT is
  /// let through); `refusal` the answer to one with a token that is not
  /// `token` (empty: the challenge again).
  NegotiateProxy(std::string token, std::string challenge, std::string refusal = "")
      : token_(std::move(token)), challenge_(std::move(challenge)), refusal_(std::move(refusal)) {
    listener_ = Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~NegotiateProxy() {
    {
      ThreadMutexLock lock(mutex_);
      stopping_ = true;
      for (Poco::Net::StreamSocket& socket : open_) {
        ShutDown(socket);
      }
    }
    // Wakes the acceptor, which then sees the stop.
    try {
      Poco::Net::StreamSocket wake;
      wake.connect(Poco::Net::SocketAddress("127.0.0.1", Port()));
    } catch (const Poco::Exception&) {
    }
    acceptor_.join();
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }

  NegotiateProxy(const NegotiateProxy&) = delete;
  NegotiateProxy& operator=(const NegotiateProxy&) = delete;

  uint16_t Port() const { return listener_.address().port(); }
  std::string Uri() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  std::vector<Connect> Connects() {
    ThreadMutexLock lock(mutex_);
    return connects_;
  }

  static std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

 private:
  static void ShutDown(Poco::Net::StreamSocket& socket) {
    try {
      socket.shutdown();
    } catch (const Poco::Exception&) {
    }
  }

  void Accept() {
    for (int number = 1;; ++number) {
      Poco::Net::StreamSocket client;
      try {
        client = listener_.acceptConnection();
      } catch (const Poco::Exception&) {
        return;
      }
      ThreadMutexLock lock(mutex_);
      if (stopping_) {
        return;
      }
      open_.push_back(client);
      workers_.emplace_back([this, client, number]() mutable { Serve(client, number); });
    }
  }

  // The head of one request (up to the blank line); empty when the client
  // went away first.
  static std::string ReadHead(Poco::Net::StreamSocket& socket) {
    std::string head;
    char byte = 0;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
      if (socket.receiveBytes(&byte, 1) != 1) {
        return "";
      }
      head.push_back(byte);
    }
    return head;
  }

  static Connect Parse(const std::string& head, int number) {
    Connect connect;
    connect.connection = number;
    size_t line = head.find("\r\n");
    const std::string requestLine = head.substr(0, line);
    const size_t first = requestLine.find(' ');
    const size_t second = requestLine.find(' ', first + 1);
    connect.target = requestLine.substr(first + 1, second - first - 1);
    for (size_t start = line + 2; start < head.size();) {
      const size_t end = head.find("\r\n", start);
      if (end == std::string::npos || end == start) {
        break;
      }
      const std::string field = head.substr(start, end - start);
      const size_t colon = field.find(':');
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      connect.headers.emplace_back(field.substr(0, colon), value);
      start = end + 2;
    }
    return connect;
  }

  void Serve(Poco::Net::StreamSocket client, int number) {
    try {
      for (;;) {
        const std::string head = ReadHead(client);
        if (head.empty()) {
          return;
        }
        const Connect connect = Parse(head, number);
        {
          ThreadMutexLock lock(mutex_);
          connects_.push_back(connect);
        }
        const std::string authorization = connect.Header("Proxy-Authorization");
        if (challenge_.empty() || authorization == "Negotiate " + token_) {
          client.sendBytes("HTTP/1.1 200 Connection established\r\n\r\n", 39);
          Relay(client, connect.target);
          return;
        }
        const std::string& answer = authorization.empty() || refusal_.empty() ? challenge_ : refusal_;
        client.sendBytes(answer.data(), static_cast<int>(answer.size()));
      }
    } catch (const Poco::Exception&) {
    }
  }

  void Relay(Poco::Net::StreamSocket& client, const std::string& target) {
    const uint16_t port = static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    Poco::Net::StreamSocket upstream;
    upstream.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    {
      ThreadMutexLock lock(mutex_);
      open_.push_back(upstream);
    }
    pollfd fds[2] = {{client.impl()->sockfd(), POLLIN, 0}, {upstream.impl()->sockfd(), POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
          ::shutdown(fds[1 - i].fd, SHUT_WR);
          return;
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t wrote = ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
          if (wrote <= 0) {
            return;
          }
          sent += wrote;
        }
      }
    }
  }

  const std::string token_;
  const std::string challenge_;
  const std::string refusal_;
  Poco::Net::ServerSocket listener_;
  std::thread acceptor_;
  ThreadMutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::list<Poco::Net::StreamSocket> open_ GUARDED_BY(mutex_);
  // Added by the acceptor only, joined after it has ended.
  std::vector<std::thread> workers_;
  std::vector<Connect> connects_ GUARDED_BY(mutex_);
};

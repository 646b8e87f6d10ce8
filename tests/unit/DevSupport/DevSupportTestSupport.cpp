/*
 * Gives the tests an HTTP client for single requests, a scoped debugging switch, and a way to get
 * log text out of a child process that dies. For the last, parent and child agree on a file
 * through SharedChildPath, the child appends its messages after LogMessagesToFile, and the parent
 * splits the file with ReadLoggedMessages. The separator kMessageEnd is shared by writer and
 * reader.
 */
#include "DevSupportTestSupport.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

#include "Common/Logging/LoggingSystem.h"
#include "DevSupport/DebugPointManager.h"

namespace DevSupportTest {

HttpReply Send(uint16_t port, const std::string& method, const std::string& target) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  // Ten seconds bound the wait, so a service that stops answering fails the test instead of
  // hanging it.
  session.setTimeout(Poco::Timespan(10, 0));
  Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = session.receiveResponse(response);
  HttpReply reply;
  reply.status = static_cast<int>(response.getStatus());
  // The body stream belongs to the session, so it is copied before the session goes out of scope.
  Poco::StreamCopier::copyToString(body, reply.body);
  return reply;
}

ScopedDebugSwitch::ScopedDebugSwitch(bool enabled) : saved_(DevSupportInternal::g_debug_points_enabled.load()) {
  DevSupportInternal::g_debug_points_enabled.store(enabled);
}

ScopedDebugSwitch::~ScopedDebugSwitch() { DevSupportInternal::g_debug_points_enabled.store(saved_); }

std::string SharedChildPath(const char* variable) {
  // Also taken by a second call with the same variable in one process, which therefore gets the
  // first path again.
  if (const char* path = std::getenv(variable)) {
    return path;
  }
  // In a folder of the test's own (a file log refuses a folder every user
  // may write, as /tmp is), made once and removed when the process that
  // made it ends; its children find their paths in the environment.
  static const std::filesystem::path folder = [] {
    std::filesystem::path made =
        std::filesystem::temp_directory_path() / ("devsupport-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(made);
    std::filesystem::create_directory(made);
    std::filesystem::permissions(made, std::filesystem::perms::owner_all);
    static const struct Remover {
      std::filesystem::path path;
      ~Remover() {
        // With an error code the removal reports failure without throwing, which a destructor run
        // at exit must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{made};
    return made;
  }();
  static int counter = 0;
  const std::filesystem::path path = folder / (std::to_string(++counter) + ".txt");
  std::filesystem::remove(path);
  ::setenv(variable, path.c_str(), 1);
  return path.string();
}

namespace {

class FileSink : public Poco::Channel {
 public:
  explicit FileSink(const std::string& path) : out_(path, std::ios::app | std::ios::binary) {}

  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << message.getText() << kMessageEnd;
    // Flushed after each message, since a crashing process does not write out the stream's buffer.
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace

void LogMessagesToFile(const std::string& path) {
  LoggingSystem::Instance().SetAsync(false);
  LoggingSystem::AddChannel(Poco::AutoPtr<Poco::Channel>(new FileSink(path)));
}

std::vector<std::string> ReadLoggedMessages(const std::string& path) {
  const std::string text = ReadFile(path);
  const std::string end = kMessageEnd;
  std::vector<std::string> messages;
  std::size_t start = 0;
  // Only text closed by the separator counts, so a last message cut short by a crash is dropped.
  for (std::size_t found = text.find(end); found != std::string::npos; found = text.find(end, start)) {
    messages.push_back(text.substr(start, found - start));
    start = found + end.size();
  }
  return messages;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void DisableCoreDumps() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace DevSupportTest

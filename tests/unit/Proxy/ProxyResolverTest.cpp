/*
 * Runs a ProxyResolver against a shell script that plays the resolver app, and checks which
 * proxies it keeps for a URL, how it hands them out and what it logs. A test writes the script's
 * answer, exit code or gate into a temporary directory, calls ResolveProxies or
 * ResolveProxiesAsync, and then reads NextProxy, HasMoreProxies and the script's own record of its
 * runs. Asynchronous runs report through an observer, and tests wait for that report, for a
 * thread's end or for the script's record instead of sleeping. The last test covers copying a
 * proxy into a Poco session.
 */
#include "Common/Proxy/ProxyResolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <gtest/gtest.h>

#include "DirectoryWatch.h"
#include "ProxyTestSupport.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"

namespace {

using test_support::ScopedEnvironment;

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using ProxyTest::Collected;
using ProxyTest::Endpoint;

// Stands in for the resolver app: a script at <dir>/ProxyResolver/ProxyResolver
// that records its argument vector, optionally waits for a gate, and answers
// with the texts the test put into files beside it. The gate is a named pipe:
// a run blocks opening it until the test opens it too.
class ResolverApp {
 public:
  ResolverApp() {
    dir_ = temp_.Path().string();
    fs::create_directories(dir_ / "ProxyResolver");
  }
  // The body runs before the members are destroyed, so the pipe is still there and a script
  // blocked on it is let go. Without a gate the open fails and nothing happens.
  ~ResolverApp() { Open(); }

  // Writes the script, made executable.
  void Install() {
    const std::string d = dir_.string();
    std::ofstream script(ScriptPath());
    // The order of the steps carries meaning. The arguments are recorded before the gate, so a
    // test can see a run that is still waiting; the error noise comes before the answer, so a
    // blocked error stream holds the answer back; and "exited" comes after all output, so a killed
    // run leaves an "argc" line without it. The read at the gate hides its errors because the pipe
    // may vanish between the check and the opening.
    script << "#!/bin/sh\n"
           << "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; } >> '" << d << "/calls'\n"
           << "if [ -p '" << d << "/gate' ]; then\n"
           << "  { read _ < '" << d << "/gate'; } 2>/dev/null\n"
           << "fi\n"
           << "[ -e '" << d << "/noise' ] && head -c 200000 /dev/zero | tr '\\0' x >&2\n"
           << "[ -e '" << d << "/answer' ] && cat '" << d << "/answer'\n"
           << "[ -e '" << d << "/stderr' ] && cat '" << d << "/stderr' >&2\n"
           << "echo exited >> '" << d << "/calls'\n"
           << "exit $(cat '" << d << "/exitcode' 2>/dev/null || echo 0)\n";
    // Closed before a run can start: Linux refuses to execute a file that is still open for
    // writing, and buffered text would be missing from it.
    script.close();
    fs::permissions(ScriptPath(), fs::perms::owner_all);
  }

  void Answer(const std::string& text) { Write("answer", text); }
  // Both files stay in place, so the setting holds for later runs too until it is called again.
  void ExitWith(int code, const std::string& errors) {
    Write("exitcode", std::to_string(code));
    Write("stderr", errors);
  }
  // Makes the script write 200000 bytes to its error stream, more than the 65536 a Linux pipe
  // holds by default, so the script blocks unless someone reads that stream.
  void NoisyErrorStream() { Write("noise", ""); }
  void Gate() { ::mkfifo((dir_ / "gate").c_str(), 0600); }
  // Lets every run through: those waiting at the gate read its end once the
  // test closes it, and later runs find no gate.
  void Open() {
    const fs::path gate = dir_ / "gate";
    // Read-write mode opens a pipe on Linux without waiting for a partner, where write-only would
    // block if no script were reading. It also counts as a writer, which wakes the scripts stuck
    // in their own opening.
    const int held = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    // Removed while still held open: no later run can find the gate and block on it, and the close
    // that follows gives the end of file to those already reading.
    fs::remove(gate);
    if (held >= 0) {
      ::close(held);
    }
  }

  // What the script recorded: "argc=N", "arg=..." and "exited" lines.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    // Before the first run there is no such file; the stream then fails to open and the list is
    // empty.
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // Counts runs that started, including those still at the gate or killed there, since the "argc"
  // line is written first.
  int Runs() const {
    int runs = 0;
    for (const std::string& line : Calls()) {
      runs += line.starts_with("argc=") ? 1 : 0;
    }
    return runs;
  }

  // Where the running program would be: only its directory counts.
  std::string Location() const { return (dir_ / "program").string(); }
  const fs::path& Dir() const { return dir_; }
  fs::path ScriptPath() const { return dir_ / "ProxyResolver" / "ProxyResolver"; }

 private:
  // Opening truncates, so a second Answer replaces the first. The temporary stream is closed at
  // the end of the statement, before a run can read the file.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  TempDir temp_;
  fs::path dir_;
};

// Moves the resolver's position for the URL by `count`, so calls build on one another; a count
// beyond the list's length wraps round to its start.
std::vector<std::string> Cycle(ProxyResolver& resolver, const std::string& url, int count) {
  std::vector<std::string> shown;
  for (int i = 0; i < count; ++i) {
    shown.push_back(resolver.NextProxy(url).ToString());
  }
  return shown;
}

class ProxyResolverTest : public ::testing::Test {
 protected:
  ProxyResolverTest() { app_.Install(); }

  std::unique_ptr<ProxyResolver> MakeResolver(const std::string& proxyOverride = "") {
    return std::make_unique<ProxyResolver>("host-a", proxyOverride, app_.Location());
  }

  ProxyTest::DebugLog log_{"ProxyResolver"};
  // The resolver does not run its app without DISPLAY. The script never opens a display, so the
  // value itself does not matter.
  ScopedEnvironment display_{"DISPLAY", ":99"};
  ResolverApp app_;
};

TEST_F(ProxyResolverTest, ProxiesAreHandedOutInOrderAndTheCycleStartsOver) {
  app_.Answer("PROXY 10.0.0.5:3128; DIRECT\n");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("https://hub.example:443");

  const std::string url = "https://hub.example:443";
  // The list has two entries. HasMoreProxies is true until both have been handed out; the third
  // NextProxy wraps and leaves the position at 1, so one more is due again.
  EXPECT_TRUE(resolver->HasMoreProxies(url));
  const TcpProxyConfig first = resolver->NextProxy(url);
  EXPECT_EQ(first.endpoint, Endpoint("10.0.0.5", 3128));
  EXPECT_EQ(first.ToString(), "http://10.0.0.5:3128");
  EXPECT_TRUE(resolver->HasMoreProxies(url));
  EXPECT_EQ(resolver->NextProxy(url).ToString(), "DIRECT");
  EXPECT_FALSE(resolver->HasMoreProxies(url));
  // Wrapping hands out the first again and counts it as handed out.
  EXPECT_EQ(resolver->NextProxy(url).ToString(), "http://10.0.0.5:3128");
  EXPECT_TRUE(resolver->HasMoreProxies(url));
  EXPECT_EQ(resolver->NextProxy(url).ToString(), "DIRECT");

  EXPECT_EQ(log_.Matching("host-a | https://hub.example:443 | Proxy config resolved").size(), 1u);
  EXPECT_EQ(log_.Matching("host-a | https://hub.example:443 |     http://10.0.0.5:3128").size(), 1u);
}

TEST_F(ProxyResolverTest, AppGetsTheNormalisedUrlAsItsOnlyArgumentWithoutAShell) {
  app_.Answer("PROXY 10.0.0.5:3128");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("10.0.0.5:443");
  // Same key with and without the scheme.
  EXPECT_EQ(resolver->NextProxy("https://10.0.0.5:443").ToString(), "http://10.0.0.5:3128");

  // Were the command line parsed by a shell, the semicolon would end it and touch would create the
  // file. The recorded argc=1 with the text unchanged shows that it arrived as one argument.
  const std::string hostile = "https://x;touch '" + (app_.Dir() / "pwned").string() + "' $(id)";
  resolver->ResolveProxies(hostile);
  EXPECT_EQ(app_.Calls(), (std::vector<std::string>{"argc=1", "arg=https://10.0.0.5:443", "exited", "argc=1",
                                                    "arg=" + hostile, "exited"}));
  EXPECT_FALSE(fs::exists(app_.Dir() / "pwned"));
}

// One answer of the app and what it should leave behind. An empty `shown` with a null `logged`
// also demands that the warning about an unusable answer stays away.
struct AnswerCase {
  const char* name;
  const char* answer;
  std::vector<std::string> shown;  // ToString of the cached list; empty: nothing cached
  const char* logged;              // a line that must be logged, or nullptr
};
// Found by GoogleTest through its argument type, so a failure shows the case's name instead of the
// bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ProxyResolverAnswerTest : public ProxyResolverTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProxyResolverAnswerTest, AnswerBecomesTheCachedList) {
  const AnswerCase& c = GetParam();
  app_.Answer(c.answer);
  auto resolver = MakeResolver();
  const std::string url = "https://hub.example";
  resolver->ResolveProxies(url);
  if (c.shown.empty()) {
    // NextProxy gives DIRECT both for a cached DIRECT and for no list at all; only HasMoreProxies,
    // asked first, tells the two apart.
    EXPECT_FALSE(resolver->HasMoreProxies(url));
    EXPECT_EQ(resolver->NextProxy(url).ToString(), "DIRECT");
  } else {
    // Taking exactly as many as expected and then finding no more rules out extra entries, which
    // the comparison alone would miss.
    EXPECT_EQ(Cycle(*resolver, url, static_cast<int>(c.shown.size())), c.shown);
    EXPECT_FALSE(resolver->HasMoreProxies(url));
  }
  if (c.logged != nullptr) {
    EXPECT_EQ(log_.Matching(c.logged).size(), 1u) << c.logged;
  }
  if (c.shown.empty() && c.logged == nullptr) {
    // Nothing usable in the answer at all is not worth a warning.
    EXPECT_TRUE(log_.Matching("No proxy configs resolved from PAC output").empty());
  }
}

// Entries are split at semicolons only, and line feeds are dropped first, so an address broken as
// "10.0.", line feed, "0.6:3128" comes back whole. An entry that can't be used is left out while
// the others stay. Some answers appear twice because a case can name one log line only. The
// .invalid domain is reserved and so never resolves. The case names become test names, which
// GoogleTest requires to be unique and without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyResolverAnswerTest,
    ::testing::Values(
        AnswerCase{"DirectAlone", "DIRECT", {"DIRECT"}, nullptr},
        AnswerCase{"LineFeedsNeverSplit",
                   "PROXY 10.0.0.5:3128;\nPROXY 10.0.\n0.6:3128\n",
                   {"http://10.0.0.5:3128", "http://10.0.0.6:3128"},
                   nullptr},
        AnswerCase{"BlanksAroundEntries",
                   "  PROXY 10.0.0.5:3128 ;  DIRECT ; ",
                   {"http://10.0.0.5:3128", "DIRECT"},
                   nullptr},
        AnswerCase{"OnlySocks", "SOCKS 10.0.0.5:1080", {}, nullptr}, AnswerCase{"Empty", "", {}, nullptr},
        AnswerCase{"LowerCaseKeywordDropped",
                   "proxy 10.0.0.5:3128; PROXY 10.0.0.7:3128",
                   {"http://10.0.0.7:3128"},
                   nullptr},
        AnswerCase{"HttpsEntry", "PROXY https://10.0.0.5:3128", {}, "No proxy configs resolved from PAC output"},
        AnswerCase{"HttpsEntryNamed", "PROXY https://10.0.0.5:3128", {}, "Unsupported tcp proxy scheme: https"},
        AnswerCase{"UpperCaseHttpScheme",
                   "PROXY HTTP://10.0.0.5:3128",
                   {"http://10.0.0.5:3128"},
                   "Proxy host is already an IP: 10.0.0.5"},
        AnswerCase{"BadPort", "PROXY 10.0.0.5:99999", {}, "Invalid proxy URI"},
        AnswerCase{"BadPortNothingLeft", "PROXY 10.0.0.5:99999", {}, "No proxy configs resolved from PAC output"},
        AnswerCase{"EmptyHost", "PROXY :3128", {}, "Empty proxy host"},
        AnswerCase{"Ipv6Proxy", "PROXY [::1]:3128", {"http://[::1]:3128"}, nullptr},
        AnswerCase{"CredentialsHidden",
                   "PROXY u:secret@10.0.0.5:3128",
                   {"http://u:*@10.0.0.5:3128"},
                   "Cached config: http://u:*@10.0.0.5:3128"},
        AnswerCase{"NameResolved",
                   "PROXY localhost:3128",
                   {"http://127.0.0.1:3128"},
                   "Name 'localhost' resolved to 127.0.0.1"},
        AnswerCase{"NameUnknown",
                   "PROXY no-such-host.invalid:3128; DIRECT",
                   {"DIRECT"},
                   "Failed to resolve FQDN 'no-such-host.invalid': "}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyResolverTest, ResolvedNameTravelsWithEachAddress) {
  app_.Answer("PROXY localhost:3128");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("hub");
  const TcpProxyConfig config = resolver->NextProxy("hub");
  // `host` becomes the numeric address, while the name from the answer is kept beside it in
  // `hostName`.
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.hostName, "localhost");
  EXPECT_EQ(config.endpoint, Endpoint("127.0.0.1", 3128));
}

TEST_F(ProxyResolverTest, FailedRunKeepsThePreviousList) {
  app_.Answer("PROXY 10.0.0.5:3128; PROXY 10.0.0.6:3128");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("hub");
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "http://10.0.0.5:3128");

  app_.Answer("PROXY 10.0.0.9:3128");
  app_.ExitWith(2, "no desktop settings");
  resolver->ResolveProxies("hub");
  EXPECT_EQ(log_.Matching("Proxy resolver finished with error(s): 2 -> no desktop settings").size(), 1u);
  // The old list and its position survive.
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "http://10.0.0.6:3128");

  // Exit code 0 with error text: warned about, yet used.
  app_.ExitWith(0, "minor trouble");
  resolver->ResolveProxies("hub");
  EXPECT_EQ(log_.Matching("Proxy resolver finished with error(s): 0 -> minor trouble").size(), 1u);
  // The new list replaces the old one and starts at its first entry, although the old position had
  // reached the end.
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "http://10.0.0.9:3128");
}

TEST_F(ProxyResolverTest, UnknownUrlGivesDirectWithoutMore) {
  auto resolver = MakeResolver();
  EXPECT_EQ(resolver->NextProxy("https://never.example").ToString(), "DIRECT");
  EXPECT_FALSE(resolver->HasMoreProxies("https://never.example"));
  // Asking for a proxy is a lookup only; it does not start the app for a URL that was never
  // resolved.
  EXPECT_EQ(app_.Runs(), 0);
}

TEST_F(ProxyResolverTest, MissingAppFallsBackToDirect) {
  // The fixture has already installed the script, so it is taken away before the resolver looks
  // for it.
  fs::remove(app_.ScriptPath());
  auto resolver = MakeResolver();
  resolver->ResolveProxies("hub");
  const auto observer = std::make_shared<ProxyObserver>("host-a");
  resolver->ResolveProxiesAsync(Endpoint("10.0.0.5", 7000), observer);
  // One line comes from each of the two calls. It is read without waiting, so the asynchronous
  // call too has to look for the app before it returns.
  EXPECT_EQ(log_.Matching("Failed to detect ProxyResolver location.").size(), 2u);
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "DIRECT");
  EXPECT_EQ(resolver->NextProxy("10.0.0.5:7000").ToString(), "DIRECT");
  EXPECT_EQ(log_.Matching("ProxyResolver location: " + app_.ScriptPath().string()).size(), 2u);
}

TEST_F(ProxyResolverTest, FactoryLooksBesideTheRunningProgram) {
  const std::unique_ptr<ProxyResolverBase> resolver = CreateProxyResolver("webservice", "");
  EXPECT_EQ(resolver->GetName(), "webservice");
  EXPECT_FALSE(resolver->HasOverride());
  resolver->ResolveProxies("hub");
  // The factory takes no location, so the expected path is worked out from the test binary itself,
  // through the link Linux keeps to the running program.
  const fs::path program = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(log_.Matching("ProxyResolver location: " +
                          (program.parent_path() / "ProxyResolver" / "ProxyResolver").string())
                .size(),
            1u);
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "DIRECT");
}

TEST_F(ProxyResolverTest, WithoutDisplayNothingRunsAndNothingIsCached) {
  // Null means an absent variable, in contrast to the empty text of the next test, and hides the
  // value set by the fixture.
  ScopedEnvironment noDisplay("DISPLAY", nullptr);
  app_.Answer("PROXY 10.0.0.5:3128");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("hub");
  // A null observer is enough, as the call ends at the missing display, before there is a task
  // that could notify.
  resolver->ResolveProxiesAsync("hub2", nullptr);
  EXPECT_EQ(log_.Matching("| ProxyResolver app requires DISPLAY environment variable.").size(), 2u);
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "DIRECT");
  EXPECT_EQ(resolver->NextProxy("hub2").ToString(), "DIRECT");
  EXPECT_EQ(app_.Runs(), 0);
}

TEST_F(ProxyResolverTest, EmptyDisplayCountsAsPresent) {
  ScopedEnvironment emptyDisplay("DISPLAY", "");
  app_.Answer("DIRECT");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("hub");
  EXPECT_EQ(app_.Runs(), 1);
}

// Ends of resolution tasks: the thread-local objects of a task's thread are
// destroyed when the thread ends, after its result has been published.
struct TaskThreadEnd {
  // Stays null on a thread that has not noted a notification, so the end of that thread signals
  // nothing.
  std::promise<void>* ended = nullptr;
  ~TaskThreadEnd() {
    if (ended != nullptr) {
      ended->set_value();
    }
  }
};
thread_local TaskThreadEnd taskThreadEnd;

// Passes the notifications on to `inner` and notes the end of the thread of
// the task that sent the first one.
class TaskEndObserver {
 public:
  // Forward keeps a plain pointer to this object, and the ending thread sets the promise in it.
  // The object therefore has to outlive the task's thread, which a call to AwaitTaskEnd ensures.
  explicit TaskEndObserver(std::shared_ptr<ProxyObserverBase> inner)
      : observer_(std::make_shared<Forward>(std::move(inner), this)) {}

  std::shared_ptr<ProxyObserverBase> Get() const { return observer_; }

  // Returns at once when no task has notified (a failure the test reports
  // by itself): only a notifying task's end is noted.
  void AwaitTaskEnd() {
    if (notified_) {
      // A promise hands out its future only once, so AwaitTaskEnd can be called a single time per
      // object.
      ended_.get_future().wait();
    }
  }

 private:
  class Forward : public ProxyObserverBase {
   public:
    Forward(std::shared_ptr<ProxyObserverBase> inner, TaskEndObserver* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    void NotifyResolved(const TcpEndpoint& endpoint) override {
      // The exchange returns the old value, so just the first notification marks its thread. A
      // second marked thread would set the promise again, and the exception thrown from a
      // destructor would end the program.
      if (!owner_->notified_.exchange(true)) {
        taskThreadEnd.ended = &owner_->ended_;
      }
      // Passed on last: once a test sees the endpoint in its sink, notified_ is already set and
      // AwaitTaskEnd really waits.
      inner_->NotifyResolved(endpoint);
    }
    void Start(std::function<void(const TcpEndpoint&)> onResolved) override { inner_->Start(std::move(onResolved)); }
    void Stop() override { inner_->Stop(); }

   private:
    std::shared_ptr<ProxyObserverBase> inner_;
    TaskEndObserver* owner_;
  };

  std::atomic<bool> notified_{false};
  std::promise<void> ended_;
  std::shared_ptr<ProxyObserverBase> observer_;
};

TEST_F(ProxyResolverTest, AsyncResolutionNotifiesAndMeetsTheTextKeyOfItsEndpoint) {
  app_.Answer("PROXY 10.0.0.5:3128");
  auto resolver = MakeResolver();
  Collected collected;
  const auto observer = std::make_shared<ProxyObserver>(resolver->GetName());
  observer->Start([&](const tcp::endpoint& endpoint) { collected.Add(endpoint); });

  // Only the first resolution is wrapped, because only its cached list is read below; the second
  // reports to the observer directly.
  TaskEndObserver first(observer);
  resolver->ResolveProxiesAsync(Endpoint("10.0.0.5", 7000), first.Get());
  resolver->ResolveProxiesAsync(Endpoint("fe80::1", 7000), observer);
  EXPECT_EQ(collected.WaitFor(2).size(), 2u);
  observer->Stop();

  // The notification comes just before the task's result is published; the
  // task's thread ends after that.
  first.AwaitTaskEnd();
  EXPECT_TRUE(resolver->HasMoreProxies("10.0.0.5:7000"));
  EXPECT_EQ(resolver->NextProxy("10.0.0.5:7000").ToString(), "http://10.0.0.5:3128");
  resolver.reset();  // both runs have ended: nothing to stop
  const std::vector<std::string> calls = app_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "arg=https://10.0.0.5:7000"), 1);
  // An IPv6 address is put in brackets, which keeps its own colons apart from the one before the
  // port.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "arg=https://[fe80::1]:7000"), 1);
}

TEST_F(ProxyResolverTest, SecondAsyncResolutionOfARunningKeyStartsNothing) {
  // Holds the first run open, so the second call is certain to find it still running and not
  // already finished.
  app_.Gate();
  app_.Answer("PROXY 10.0.0.5:3128");
  auto resolver = MakeResolver();
  Collected first;
  Collected second;
  const auto firstObserver = std::make_shared<ProxyObserver>("first");
  const auto secondObserver = std::make_shared<ProxyObserver>("second");
  firstObserver->Start([&](const tcp::endpoint& endpoint) { first.Add(endpoint); });
  secondObserver->Start([&](const tcp::endpoint& endpoint) { second.Add(endpoint); });

  resolver->ResolveProxiesAsync("https://hub:443", firstObserver);
  // Without its scheme this is the same key as above, so no second run starts and the second
  // observer is not told of the first one's result.
  resolver->ResolveProxiesAsync("hub:443", secondObserver);
  // Still running: lookups use what is cached and never block.
  EXPECT_EQ(resolver->NextProxy("hub:443").ToString(), "DIRECT");
  app_.Open();
  EXPECT_EQ(first.WaitFor(1).size(), 1u);
  // With the resolver gone and the observers stopped, nothing can arrive any more, so the empty
  // second sink and the single run are final.
  resolver.reset();
  firstObserver->Stop();
  secondObserver->Stop();
  EXPECT_TRUE(second.Get().empty());
  EXPECT_EQ(app_.Runs(), 1);
}

// Runs `work` on a thread of its own and reports whether it ended within
// `limit`; a call that hangs then fails the test instead of stalling it.
bool EndsWithin(std::chrono::seconds limit, std::function<void()> work) {
  // Shared with the detached thread, which may still need the promise after a timeout has ended
  // this function.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  // Detached on purpose: joining would wait for the very call that hangs, and so would the
  // destructor of a future from std::async.
  std::thread([done, work = std::move(work)] {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// The gated app never answers on its own: the resolver must not wait for it
// when it goes away, and its observer hears nothing of a run it cut short.
TEST_F(ProxyResolverTest, DestructionStopsRunningAppsWithoutWaitingForThem) {
  app_.Gate();
  auto resolver = MakeResolver();
  Collected collected;
  const auto observer = std::make_shared<ProxyObserver>(resolver->GetName());
  observer->Start([&](const tcp::endpoint& endpoint) { collected.Add(endpoint); });
  resolver->ResolveProxiesAsync("hub", observer);
  // Destroying the resolver before the script has started would leave nothing to kill, so the test
  // waits for the "argc" line first.
  WaitInDirectory(app_.Dir(), [&] { return app_.Runs() != 0; });
  ASSERT_EQ(app_.Runs(), 1) << "the app is running";
  // The gate stays shut throughout, so a destructor that waited for the app would never return; 20
  // seconds only bounds that failure.
  ASSERT_TRUE(EndsWithin(std::chrono::seconds(20), [&] { resolver.reset(); }));
  observer->Stop();
  EXPECT_TRUE(collected.Get().empty());
  const std::vector<std::string> calls = app_.Calls();
  // Read before the fixture opens the gate on its way out, as a surviving script could write
  // "exited" only after that.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "exited"), 0) << "the app was killed";
}

// A hung app would hold the transport thread that asked; its run ends at the
// time limit, the app is killed and the previous list stays.
TEST_F(ProxyResolverTest, HungAppIsKilledAtItsTimeLimit) {
  app_.Answer("PROXY 10.0.0.5:3128");
  // Long enough for a loaded machine to run the answering app in time.
  auto resolver = std::make_unique<ProxyResolver>("host-a", "", app_.Location(), std::chrono::milliseconds(3000));
  resolver->ResolveProxies("hub");
  ASSERT_EQ(Cycle(*resolver, "hub", 1), std::vector<std::string>{"http://10.0.0.5:3128"});

  app_.Gate();
  // A different answer makes a wrongly accepted run visible: the list would then show 10.0.0.6.
  app_.Answer("PROXY 10.0.0.6:3128");
  ASSERT_TRUE(EndsWithin(std::chrono::seconds(20), [&] { resolver->ResolveProxies("hub"); }));
  EXPECT_EQ(log_.Matching("Proxy resolver did not finish within 3000 ms; it was stopped").size(), 1u);
  // The list holds one entry, already handed out once, so both calls wrap round to it.
  EXPECT_EQ(Cycle(*resolver, "hub", 2), (std::vector<std::string>{"http://10.0.0.5:3128", "http://10.0.0.5:3128"}));
  const std::vector<std::string> calls = app_.Calls();
  // Two runs started, but the second was killed at the gate and could not write its "exited" line.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "exited"), 1) << "only the first run ended";
}

TEST_F(ProxyResolverTest, AppFillingItsErrorStreamDoesNotStall) {
  // The script writes this noise before its answer. A resolver that read the output to its end
  // before touching the error stream would wait for an answer that the blocked script never gets
  // to write.
  app_.NoisyErrorStream();
  app_.Answer("PROXY 10.0.0.5:3128");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("hub");
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "http://10.0.0.5:3128");
}

TEST_F(ProxyResolverTest, DirectOverrideNeverRunsTheAppAndNotifiesAtOnce) {
  auto resolver = MakeResolver("DIRECT");
  EXPECT_TRUE(resolver->HasOverride());
  EXPECT_EQ(log_.Matching("host-a | * | Parsed override: DIRECT").size(), 1u);

  // Its vectors have no lock. That works because with an override the notification is made on the
  // calling thread, inside ResolveProxiesAsync, which is also why the result is read without
  // waiting.
  class RecordingObserver : public ProxyObserverBase {
   public:
    void NotifyResolved(const tcp::endpoint& endpoint) override {
      endpoints.push_back(endpoint);
      threads.push_back(std::this_thread::get_id());
    }
    void Start(std::function<void(const tcp::endpoint&)>) override {}
    void Stop() override {}
    std::vector<tcp::endpoint> endpoints;
    std::vector<std::thread::id> threads;
  };
  const auto observer = std::make_shared<RecordingObserver>();
  resolver->ResolveProxiesAsync(Endpoint("10.0.0.5", 7000), observer);
  EXPECT_EQ(observer->endpoints, std::vector<tcp::endpoint>{Endpoint("10.0.0.5", 7000)});
  EXPECT_EQ(observer->threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  resolver->ResolveProxies("hub");
  // Each URL has a cycle of its own over the one overriding entry: more is due before the first
  // NextProxy, and the second call wraps to DIRECT again.
  for (const char* url : {"hub", "10.0.0.5:7000"}) {
    EXPECT_TRUE(resolver->HasMoreProxies(url)) << url;
    EXPECT_EQ(Cycle(*resolver, url, 2), (std::vector<std::string>{"DIRECT", "DIRECT"}));
  }
  // The URL with its scheme is the same entry, whose cycle is used up.
  EXPECT_FALSE(resolver->HasMoreProxies("https://hub"));
  EXPECT_EQ(app_.Runs(), 0);
}

TEST_F(ProxyResolverTest, OverrideByAddressPinsItsProxy) {
  auto resolver = MakeResolver("http://user:pw@10.0.0.9:3128");
  EXPECT_TRUE(resolver->HasOverride());
  // The log shows a star in place of the password, while the config handed out below still carries
  // the real one.
  EXPECT_EQ(log_.Matching("host-a | * | Parsed override: http://user:*@10.0.0.9:3128").size(), 1u);
  resolver->ResolveProxies("hub");
  const TcpProxyConfig config = resolver->NextProxy("hub");
  EXPECT_EQ(config.endpoint, Endpoint("10.0.0.9", 3128));
  EXPECT_EQ(config.password, "pw");
  EXPECT_EQ(app_.Runs(), 0);
}

TEST_F(ProxyResolverTest, UnusableOverridesAreDroppedAndTheAppIsUsed) {
  app_.Answer("PROXY 10.0.0.5:3128");
  struct Case {
    const char* proxy_override;
    const char* warning;
  };
  for (const Case& c : {
           // An override has to name its proxy by address. This differs from the app's answers,
           // whose host names are looked up.
           Case{"http://proxy.example:3128",
                "Could not parse override http://proxy.example:3128Invalid proxy host (only IP "
                "addresses are supported): proxy.example"},
           Case{"http://:3128", "host-a | * | Empty proxy host"},
           Case{"socks5://10.0.0.5:1080",
                "Could not parse override socks5://10.0.0.5:1080Unsupported tcp proxy scheme: "
                "socks5"},
       }) {
    auto resolver = MakeResolver(c.proxy_override);
    EXPECT_FALSE(resolver->HasOverride()) << c.proxy_override;
    // The log gathers lines over all rounds of the loop. Each expected text is different, so a
    // count of one still belongs to its own round.
    EXPECT_EQ(log_.Matching(c.warning).size(), 1u) << c.warning;
    resolver->ResolveProxies("hub");
    EXPECT_EQ(resolver->NextProxy("hub").ToString(), "http://10.0.0.5:3128");
  }
}

TEST_F(ProxyResolverTest, NoLineOfAnyLevelHoldsAProxyPassword) {
  // The colon inside the password matters: user information ends its name at the first colon, and
  // hiding only what follows the last one would leave "pw-Zq7" readable.
  const std::string secret = "pw-Zq7:x";
  // Overrides the resolver refuses (a proxy named by host name, as the
  // setting usually names it, and other schemes) and answers of the app whose
  // entries it cannot use, each with the password in its user information.
  const std::string overrides[] = {
      "http://user:" + secret + "@proxy.example:3128",
      "socks5://user:" + secret + "@10.0.0.5:1080",
      "socks5://user:" + secret + "@proxy.example:1080",
      "https://:" + secret + "@10.0.0.5:3128",
  };
  for (const std::string& proxyOverride : overrides) {
    auto resolver = MakeResolver(proxyOverride);
    EXPECT_FALSE(resolver->HasOverride()) << proxyOverride;
  }
  // Shows that the refused override is still logged, with a star for the password; otherwise the
  // search for the secret could come up empty just because nothing was written.
  EXPECT_EQ(log_.Matching("Could not parse override http://user:*@proxy.example:3128Invalid proxy host").size(), 1u);
  EXPECT_EQ(
      log_.Matching("Could not parse override socks5://user:*@10.0.0.5:1080Unsupported tcp proxy scheme").size(),
      1u);
  // Four entries with the password, of which one is usable: the others fail on their https scheme,
  // on a name that does not resolve and on an IPv6 zone that does not exist. Each failure takes a
  // different path to its log line.
  app_.Answer("PROXY https://u:" + secret + "@10.0.0.5:3128; PROXY u:" + secret +
              "@no-such-host.invalid:3128; PROXY u:" + secret + "@localhost:3128; PROXY u:" + secret +
              "@[fe80::1%no-such-zone-name-longer-than-any-interface-name-could-ever-be-here-at-all]:3128");
  auto resolver = MakeResolver();
  resolver->ResolveProxies("hub");
  EXPECT_EQ(resolver->NextProxy("hub").ToString(), "http://u:*@127.0.0.1:3128");
  EXPECT_EQ(log_.Matching(secret).size(), 0u);
  // Searching for the middle of the password also catches a line that holds only a part of it.
  EXPECT_EQ(log_.Matching("Zq7").size(), 0u);
}

TEST(ApplyProxyConfigTest, SetsTheSessionProxyOnlyForAProxy) {
  Poco::Net::HTTPClientSession session;
  // An empty address stands for a direct connection: the function returns false and leaves the
  // session without a proxy host.
  EXPECT_FALSE(ApplyProxyConfig(TcpProxyConfig("", ""), session));
  EXPECT_TRUE(session.getProxyConfig().host.empty());

  // The user information "ann:p:w" is split at its first colon, so the password keeps the second
  // one.
  EXPECT_TRUE(ApplyProxyConfig(TcpProxyConfig("http://ann:p:w@10.0.0.5:3128", ""), session));
  const Poco::Net::HTTPClientSession::ProxyConfig& proxy = session.getProxyConfig();
  EXPECT_EQ(proxy.host, "10.0.0.5");
  EXPECT_EQ(proxy.port, 3128);
  EXPECT_EQ(proxy.username, "ann");
  EXPECT_EQ(proxy.password, "p:w");
  EXPECT_EQ(proxy.nonProxyHosts, "");
  // Compared with a default-constructed config, so the check holds for whatever default Poco has:
  // the method is left as it was.
  EXPECT_EQ(proxy.authMethod, Poco::Net::HTTPClientSession::ProxyConfig().authMethod);
}

}  // namespace

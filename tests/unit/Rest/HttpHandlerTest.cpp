#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Rest/HttpHandler.h"
#include "Rest/HttpParameters.h"
#include "Rest/RequestSourceHttpHeader.h"
#include "ThrownBy.h"

namespace {

const HttpHandlerBase::HttpHeaders kNoHeaders;
const HttpParameters kNoParameters;

class GetOnlyHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& path, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* out) override {
    *out << "got " << path;
  }
};

using Entry = void (HttpHandlerBase::*)(const std::string&, const HttpHandlerBase::HttpHeaders&,
                                        const HttpParameters&, std::istream*, std::ostream*);

std::string Call(HttpHandlerBase& handler, Entry entry, const std::string& path = "") {
  std::istringstream in;
  std::ostringstream out;
  (handler.*entry)(path, kNoHeaders, kNoParameters, &in, &out);
  return out.str();
}

TEST(HttpHandlerTest, ServesOverriddenVerbAndRefusesTheOthers) {
  GetOnlyHandler handler;
  EXPECT_EQ(Call(handler, &HttpHandlerBase::HandleGet, "info"), "got info");
  for (Entry entry : {&HttpHandlerBase::HandlePost, &HttpHandlerBase::HandlePut, &HttpHandlerBase::HandleDelete}) {
    EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { Call(handler, entry); }),
              "This operation is not implemented.");
  }
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([] {
              std::ostringstream out;
              HttpHandler::DefaultHttpHandler("x", kNoHeaders, kNoParameters, nullptr, &out);
            }),
            "This operation is not implemented.");
}

TEST(HttpHandlerTest, StoppedHandlerRefusesEveryVerb) {
  GetOnlyHandler handler;
  handler.OnExiting();  // does nothing by default
  EXPECT_EQ(Call(handler, &HttpHandlerBase::HandleGet), "got ");
  handler.Stop();
  for (Entry entry : {&HttpHandlerBase::HandleGet, &HttpHandlerBase::HandlePost, &HttpHandlerBase::HandlePut,
                      &HttpHandlerBase::HandleDelete}) {
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { Call(handler, entry); }), "Calling a stopped handler");
  }
}

// A verb method that blocks until released, to hold a request in progress.
class BlockingHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* out) override {
    entered.set_value();
    release.get_future().wait();
    *out << "done";
    finished = true;
  }
  // Tells the test that a stop has begun, before it waits.
  void Stop() override {
    if (!stopCalled.exchange(true)) {
      stopping.set_value();
    }
    HttpHandler::Stop();
  }

  std::promise<void> entered;
  std::promise<void> release;
  std::promise<void> stopping;
  std::atomic<bool> stopCalled{false};
  std::atomic<bool> finished{false};
};

TEST(HttpHandlerTest, StopWaitsForRunningRequest) {
  BlockingHandler handler;
  std::string reply;
  std::thread request([&] { reply = Call(handler, &HttpHandlerBase::HandleGet); });
  handler.entered.get_future().wait();

  // The request is let go once the stop has begun; the stop cannot return
  // before the request has finished.
  std::thread releaser([&] {
    handler.stopping.get_future().wait();
    handler.release.set_value();
  });
  handler.Stop();
  EXPECT_TRUE(handler.finished);
  releaser.join();
  request.join();
  EXPECT_EQ(reply, "done");
  EXPECT_THROW(Call(handler, &HttpHandlerBase::HandleGet), InvalidStateException);
}

// A verb method may call back into its handler, Stop included.
class ReentrantHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override {
    if (path == "outer") {
      HandlePut("inner", headers, parameters, in, out);
      Stop();
    }
  }
  void HttpPut(const std::string& path, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* out) override {
    *out << "put " << path;
  }
};

TEST(HttpHandlerTest, VerbMayCallIntoItsOwnHandler) {
  ReentrantHandler handler;
  EXPECT_EQ(Call(handler, &HttpHandlerBase::HandleGet, "outer"), "put inner");
  EXPECT_THROW(Call(handler, &HttpHandlerBase::HandleGet, "outer"), InvalidStateException);
}

// Counts the verb methods running at the same time.
class OverlapHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* /*out*/) override {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --running;
  }

  std::atomic<int> running{0};
  std::atomic<int> most{0};
};

TEST(HttpHandlerTest, RequestsOfManyThreadsRunOneAtATime) {
  OverlapHandler handler;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&handler] {
      for (int i = 0; i < 300; ++i) {
        Call(handler, &HttpHandlerBase::HandleGet);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(handler.most.load(), 1);
}

// ---- Query parameters ---------------------------------------------------------

TEST(HttpParametersTest, FindIgnoresLetterCaseAndTakesFirst) {
  const HttpParameters parameters = {{"other", "0"}, {"Name", "first"}, {"NAME", "second"}};
  for (const char* spelling : {"name", "Name", "NAME", "nAmE"}) {
    auto it = FindQueryParameter(parameters, spelling);
    ASSERT_NE(it, parameters.end()) << spelling;
    EXPECT_EQ(it->second, "first") << spelling;
  }
  EXPECT_EQ(FindQueryParameter(parameters, "nam"), parameters.end());
  EXPECT_EQ(FindQueryParameter(parameters, "names"), parameters.end());
  EXPECT_EQ(FindQueryParameter({}, "name"), HttpParameters().end());
}

TEST(HttpParametersTest, RequiredValueMustBePresentAndNotEmpty) {
  const HttpParameters parameters = {{"empty", ""}, {"full", "v"}};
  EXPECT_EQ(GetParameterValue(parameters, "FULL", true), "v");
  EXPECT_EQ(GetParameterValue(parameters, "full", false), "v");
  for (const char* name : {"empty", "absent"}) {
    EXPECT_EQ(GetParameterValue(parameters, name, false), "") << name;
    EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { GetParameterValue(parameters, name, true); }),
              std::string("Empty required parameter '") + name + "' is not allowed!");
  }
}

TEST(HttpParametersTest, DefaultReplacesAbsentAndEmptyValues) {
  const HttpParameters parameters = {{"empty", ""}, {"full", "v"}};
  EXPECT_EQ(GetParameterValueOrDefault(parameters, "Full", "d"), "v");
  EXPECT_EQ(GetParameterValueOrDefault(parameters, "empty", "d"), "d");
  EXPECT_EQ(GetParameterValueOrDefault(parameters, "absent", "d"), "d");
}

// ---- Request source ---------------------------------------------------------

TEST(RequestSourceHttpHeaderTest, ReadsFirstExactlyNamedHeader) {
  struct Case {
    HttpHandlerBase::HttpHeaders headers;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "DirectRest"},
      {{{"Host", "x"}}, "DirectRest"},
      {{{"Orvik-Request-Source", "Cli"}}, "Cli"},
      {{{"Orvik-Request-Source", "DesktopClient"}, {"Orvik-Request-Source", "Bad"}}, "DesktopClient"},
      // Only the exact spelling counts.
      {{{"orvik-request-source", "Cli"}}, "DirectRest"},
      {{{"ORVIK-REQUEST-SOURCE", "Bad"}}, "DirectRest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestSourceHttpHeader::GetValue(c.headers), c.expected);
  }
}

TEST(RequestSourceHttpHeaderTest, RefusesOtherValues) {
  for (const char* value : {"", "cli", "Cli ", "DirectRest", "Browser"}) {
    EXPECT_EQ(WrappedMessageOf<InternalErrorException>([&] {
                RequestSourceHttpHeader::GetValue({{"Orvik-Request-Source", value}});
              }),
              std::string("Unknown http request source: ") + value);
  }
  EXPECT_NO_THROW(RequestSourceHttpHeader::ValidateValue("Cli"));
  EXPECT_NO_THROW(RequestSourceHttpHeader::ValidateValue("DesktopClient"));
}

}  // namespace

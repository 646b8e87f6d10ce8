#include "Service/ServiceBase/ServiceBase.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/Tuple.h"
#include "ServiceTestSupport.h"

namespace service_test {
namespace {

using Error = ServiceBaseProto::ResponseError;
using ExecutableVersion::SemVer;

class ServiceBaseTest : public ServiceFixture {
 protected:
  // Sends a request from the collector with the given client version.
  void Send(const ActorRef& service, uint64_t id, const SemVer& client, bool withToken = false) {
    auto request = std::make_unique<RequestMessage>();
    request->Envelope().set_request_id(id);
    request->Envelope().set_version_major(client.Major());
    request->Envelope().set_version_minor(client.Minor());
    request->Envelope().set_version_build(client.Build());
    if (withToken) {
      request->Envelope().set_session_token("");
    }
    request->SetSender(collector_);
    service->Tell(std::move(request), nullptr);
  }

  ActorRef collector_ = CreateCollector();
  const SemVer own_ = CurrentExecutableVersion.version;
};

// ---- Client versions ------------------------------------------------------------

struct VersionCase {
  const char* name;
  KeyStackVersion keyStack;
  SemVer client;
  bool accepted;
};

class ClientVersionTest : public ServiceBaseTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ClientVersionTest, AcceptsOrRefusesByKeyStackThreshold) {
  const VersionCase& c = GetParam();
  ActorRef service = CreateService([](const RequestMessage&) { return true; }, c.keyStack);
  Send(service, 7, c.client);
  ASSERT_TRUE(answers_->WaitFor(1));
  const Seen answer = answers_->At(0);
  EXPECT_EQ(answer.requestId, 7u);
  if (c.accepted) {
    EXPECT_EQ(answer.status, Error::SUCCESS);
    EXPECT_EQ(received_->Size(), 1u);
  } else {
    EXPECT_EQ(answer.status, Error::INVALID_STATE);
    EXPECT_EQ(answer.text, "The client is incompatible with this Kelsum");
    EXPECT_EQ(received_->Size(), 0u) << "a refused request never reaches the handler";
  }
  // Every answer carries the service's own version, but for a client of key
  // stack 1 older than 1.27, which hears its own series with the service's
  // build.
  const bool olderSeries =
      c.keyStack == KeyStackV1 && (c.client.Major() < 1 || (c.client.Major() == 1 && c.client.Minor() < 27));
  EXPECT_EQ(answer.major, olderSeries ? c.client.Major() : own_.Major());
  EXPECT_EQ(answer.minor, olderSeries ? c.client.Minor() : own_.Minor());
  EXPECT_EQ(answer.build, own_.Build());
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, ClientVersionTest,
    ::testing::Values(VersionCase{"KeyStack2AtThresholdRefused", KeyStackV2, SemVer(2, 0, 3613), false},
                      VersionCase{"KeyStack2AboveThreshold", KeyStackV2, SemVer(2, 0, 3614), true},
                      VersionCase{"KeyStack3BelowThresholdRefused", KeyStackV3, SemVer(3, 0, 5893), false},
                      VersionCase{"KeyStack3AtThreshold", KeyStackV3, SemVer(3, 0, 5894), true},
                      VersionCase{"KeyStack3NewerMinor", KeyStackV3, SemVer(3, 1, 0), true},
                      VersionCase{"KeyStack1AcceptsAny", KeyStackV1, SemVer(0, 1, 0), true},
                      VersionCase{"UnknownKeyStackAcceptsAny", KeyStackUnknown, SemVer(0, 0, 0), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceBaseTest, ExtraVersionChecksRefuseUntilRemoved) {
  ActorRef service = CreateService([](const RequestMessage&) { return true; });
  const HandleProvider::Handle handle =
      CallExternal(0, service, &ExtraVersionCheckControl::AddExtraVersionCheck,
                   ExtraVersionCheckControl::Check([](const SemVer& client) {
                     if (client.Minor() == 5) {
                       ORVIK_THROW(ClientVersionException("minor 5 is refused", SemVer(), client));
                     }
                   }));
  Send(service, 1, SemVer(1, 5, 0));
  Send(service, 2, SemVer(1, 6, 0));
  ASSERT_TRUE(answers_->WaitFor(2));
  EXPECT_EQ(answers_->At(0).status, Error::INVALID_STATE);
  EXPECT_EQ(answers_->At(0).text, "minor 5 is refused");
  EXPECT_EQ(answers_->At(1).status, Error::SUCCESS);

  CallExternal(0, service, &ExtraVersionCheckControl::RemoveExtraVersionCheck, handle);
  Send(service, 3, SemVer(1, 5, 0));
  ASSERT_TRUE(answers_->WaitFor(3));
  EXPECT_EQ(answers_->At(2).status, Error::SUCCESS);

  try {
    CallExternal(0, service, &ExtraVersionCheckControl::RemoveExtraVersionCheck, handle);
    FAIL() << "a removed handle was removed again";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "Non existing handle: " + std::to_string(handle));
  }
}

TEST(AnswerVersionTest, OldClientsOfKeyStack1ServicesGetTheirOwnMajorAndMinor) {
  using service_detail::AnswerVersion;
  const SemVer own(3, 2, 700);
  EXPECT_EQ(AnswerVersion(KeyStackV1, SemVer(1, 26, 9), own), SemVer(1, 26, 700));
  EXPECT_EQ(AnswerVersion(KeyStackV1, SemVer(0, 90, 9), own), SemVer(0, 90, 700));
  EXPECT_EQ(AnswerVersion(KeyStackV1, SemVer(1, 27, 0), own), own);
  EXPECT_EQ(AnswerVersion(KeyStackV2, SemVer(1, 26, 9), own), own);
  EXPECT_EQ(AnswerVersion(KeyStackV1, SemVer(1, 26, 9), SemVer(1, 9, 5)), SemVer(1, 9, 5));
}

// ---- Sessions -------------------------------------------------------------------

TEST_F(ServiceBaseTest, ATokenCannotBeVerifiedWithoutSessionManager) {
  ActorRef service = CreateService([](const RequestMessage&) { return true; });
  Send(service, 1, SemVer(1, 0, 0), /*withToken=*/true);
  Send(service, 2, SemVer(1, 0, 0));
  ASSERT_TRUE(answers_->WaitFor(2));
  EXPECT_EQ(answers_->At(0).status, Error::UNAUTHORIZED);
  EXPECT_EQ(answers_->At(0).text, "Invalid session: unexpected token");
  EXPECT_EQ(answers_->At(1).status, Error::SUCCESS);
  EXPECT_EQ(received_->Size(), 1u);
}

// ---- Failures of the handling ----------------------------------------------------

struct FailureCase {
  const char* name;
  SemVer client;
  std::function<void()> raise;
  int status;  // -1: nothing is answered
  const char* text;
};

class HandlingFailureTest : public ServiceBaseTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HandlingFailureTest, BecomesTheStatusOfItsKind) {
  const FailureCase& c = GetParam();
  auto raise = c.raise;
  ActorRef service = CreateService([raise](const RequestMessage& request) -> bool {
    if (request.Envelope().request_id() == 5) {
      raise();
    }
    return true;
  });
  Send(service, 5, c.client);
  // A second request, which succeeds, proves the service goes on.
  Send(service, 6, c.client);
  const size_t expected = c.status < 0 ? 1 : 2;
  ASSERT_TRUE(answers_->WaitFor(expected));
  if (c.status < 0) {
    EXPECT_EQ(answers_->At(0).requestId, 6u);
    EXPECT_EQ(answers_->Size(), 0u + expected);
    return;
  }
  const Seen answer = answers_->At(0);
  EXPECT_EQ(answer.requestId, 5u);
  EXPECT_EQ(answer.status, c.status);
  // The full text: the detailed message of a wrapped error names its source.
  EXPECT_NE(answer.text.find(c.text), std::string::npos) << answer.text;
}

FailureCase Case(const char* name, std::function<void()> raise, int status, const char* text,
                 SemVer client = SemVer(2, 3, 4588)) {
  return FailureCase{name, client, std::move(raise), status, text};
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HandlingFailureTest,
    ::testing::Values(
        Case(
            "Io", [] { ORVIK_THROW(IoException("disk gone")); }, Error::IO_ERROR, "disk gone"),
        Case(
            "InvalidState", [] { ORVIK_THROW(InvalidStateException("not now")); }, Error::INVALID_STATE, "not now"),
        Case(
            "InvalidArgument", [] { ORVIK_THROW(InvalidArgumentException("bad field")); }, Error::INVALID_ARGUMENT,
            "bad field"),
        Case(
            "Unauthorized", [] { ORVIK_THROW(UnauthorizedException("who are you")); }, Error::UNAUTHORIZED,
            "who are you"),
        Case(
            "TerminateNewClient", [] { ORVIK_THROW(TerminateClientException("go away")); }, Error::TERMINATE_CLIENT,
            "go away", SemVer(2, 3, 4588)),
        Case(
            "TerminateOldClient", [] { ORVIK_THROW(TerminateClientException("go away")); }, Error::INVALID_STATE,
            "go away", SemVer(2, 3, 4587)),
        // The caller's own fault, whatever the component that found it threw:
        // the reason goes back with it.
        Case(
            "TooFewElements", [] { static_cast<void>(MakeTuple("only").Get(2)); }, Error::INVALID_ARGUMENT,
            "elementIndex too big"),
        Case(
            "UnknownLockType", [] { ORVIK_THROW(std::out_of_range("Invalid lock type"), 9u); },
            Error::INVALID_ARGUMENT, "Invalid lock type"),
        Case(
            "UnknownProcedure",
            [] { ORVIK_THROW(NotImplementedException("Stored procedure does not exist"), "Nope"); },
            Error::INVALID_ARGUMENT, "Stored procedure does not exist"),
        Case(
            "MalformedVersionVector", [] { VersionVector::Deserialize(MemRange("\x05\0\0\0\0\0\0\0", 8)); },
            Error::INVALID_ARGUMENT, "Unable to deserialize Version"),
        Case(
            "OtherStandard", [] { throw std::runtime_error("plain failure"); }, Error::INTERNAL_ERROR,
            "plain failure"),
        Case(
            "NotStandard", [] { throw 42; }, Error::INTERNAL_ERROR, ""),
        Case(
            "DealtWithByTheService", [] { throw std::runtime_error("dealt with"); }, -1, "")),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceBaseTest, TheAfterFailureHookRunsOncePerFailedRequest) {
  ScriptedService* scripted = nullptr;
  ActorRef service = Create("Service", [&] {
    scripted = new ScriptedService(
        KeyStackUnknown,
        [](const RequestMessage& request) -> bool {
          if (request.Envelope().request_id() % 2 == 1) {
            ORVIK_THROW(IoException("odd"));
          }
          return true;
        },
        received_);
    return scripted;
  });
  for (uint64_t id = 1; id <= 4; ++id) {
    Send(service, id, SemVer(1, 0, 0));
  }
  ASSERT_TRUE(answers_->WaitFor(4));
  EXPECT_EQ(scripted->failures.load(), 2);
}

TEST_F(ServiceBaseTest, ARequestWithoutSenderIsHandledAndNothingIsAnswered) {
  ActorRef service = CreateService([](const RequestMessage&) -> bool { ORVIK_THROW(IoException("x")); });
  auto request = std::make_unique<RequestMessage>();
  request->Envelope().set_request_id(1);
  request->Envelope().set_version_major(1);
  request->Envelope().set_version_minor(0);
  service->Tell(std::move(request), nullptr);
  ASSERT_TRUE(received_->WaitFor(1));
  Send(service, 2, SemVer(1, 0, 0));
  ASSERT_TRUE(answers_->WaitFor(1));
  EXPECT_EQ(answers_->At(0).requestId, 2u);
}

}  // namespace
}  // namespace service_test

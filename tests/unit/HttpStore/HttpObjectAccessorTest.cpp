// The HTTP object accessor and its request builders against a real nginx on
// 127.0.0.1: ranged reads into caller memory, heads, size probes, the S3
// error documents and the remote cache's route and verdicts.
#include "ObjectStore/HttpStore/HttpObjectAccessor.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedPort.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "HttpStoreTestSupport.h"
#include "HttpsTestServer.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "ObjectStore/HttpStore/S3HttpErrorHandler.h"
#include "ThrownBy.h"

namespace {

using http_test::ObjectBytes;
using http_test::Peer;

// Each test builds its own accessor with MakeAccessor, fetches through Read where it needs a body,
// and compares the returned string with bytes the server is known to hold. Failures are checked in
// two ways: ThrownBy hands back the message of an expected exception, while a try block with
// ADD_FAILURE after the call is used where the status, code, text and retry flag of an
// HttpStoreClientException matter. An exception of another type is not caught there and fails the
// test as well.
class HttpObjectAccessorTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a server that did not start
  // gives one clear message instead of a series of network errors.
  void SetUp() override { ASSERT_TRUE(Peer().Started()) << "nginx did not start: run ./dev deps"; }

  // A null builder stands for the default one. The S3 error handler is fixed here, so a test of
  // the default handler has to construct its accessor directly.
  static std::unique_ptr<HttpObjectAccessor> MakeAccessor(HttpClientParams params = {},
                                                          std::unique_ptr<HttpRequestBuilder> builder = nullptr) {
    if (builder == nullptr) {
      builder = std::make_unique<DefaultHttpRequestBuilder>();
    }
    return std::make_unique<HttpObjectAccessor>(S3HttpErrorHandler(), params, std::move(builder));
  }

  /// What a read of `size` bytes at `offset` received.
  static std::string Read(HttpObjectAccessorBase& accessor, const std::string& url, uint64_t offset, size_t size,
                          HttpObject* object = nullptr) {
    // The accessor writes into this vector through a wrapper that is given only its pointer and
    // size, so the vector must outlive both the call and every use of the result.
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const HttpObject read = accessor.GetObject(MakeRequestUri(url), &buffer, offset);
    // Equal pointers show that the result refers to the caller's own memory and not to some other
    // buffer. EXPECT is used because a fatal ASSERT cannot appear in a function that returns a
    // value.
    EXPECT_EQ(read.data.Data(), memory.data());
    // The copy's data still points into the vector that ends with this function. Callers may use
    // the other fields, such as checksum, totalSize and cacheStatus, but must take the bytes from
    // the returned string.
    if (object != nullptr) {
      *object = read;
    }
    return std::string(read.data.Data(), read.data.Size());
  }
};

// A read that runs past the end of the object is no error: it is cut to what is there. At offset
// total - 10 a request for 4096 bytes yields 10, which is why the size asked for and the size
// expected are separate fields.
TEST_F(HttpObjectAccessorTest, RangedReadsReceiveExactlyTheirBytesIntoTheCallersBuffer) {
  const auto accessor = MakeAccessor();
  struct Case {
    uint64_t offset;
    size_t size;
    size_t expected;
  };
  const uint64_t total = ObjectBytes().size();
  for (const Case& c : {Case{0, 4096, 4096}, Case{8192, 4096, 4096}, Case{1, 1, 1}, Case{total - 10, 4096, 10},
                        Case{0, total, total}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    HttpObject object;
    const std::string read = Read(*accessor, Peer().Url("/object.bin"), c.offset, c.size, &object);
    EXPECT_EQ(read, ObjectBytes().substr(c.offset, c.expected));
    EXPECT_EQ(object.cacheStatus, RemoteCacheStatus::None);
    // This has to be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(object.checksum.has_value());
    EXPECT_EQ(object.checksum->find('"'), std::string::npos) << *object.checksum;
    // The total is the size of the whole object, not of the range: the one-byte read at offset 1
    // reports it too.
    EXPECT_EQ(object.totalSize, total);
  }
}

TEST_F(HttpObjectAccessorTest, AServerThatIgnoresTheRangeServesOnlyReadsFromTheFirstByte) {
  const auto accessor = MakeAccessor();
  // This location answers a ranged request with all 100 bytes of the object. The expected bytes
  // are generated with the same length and second argument as the served file, so the two must be
  // changed together.
  const std::string url = Peer().Url("/norange/small.bin");
  const std::string bytes = http_test::Bytes(100, 4);
  // From offset 0 the whole object is a correct answer to the range: 100 bytes arrive in a buffer
  // of 200 and the read is merely short.
  EXPECT_EQ(Read(*accessor, url, 0, 200), bytes);
  // From offset 10 the same answer would put byte 0 where byte 10 belongs, so it must be refused
  // although it fits the buffer. The query carries a marker so that the last check can show that
  // the message leaves it out.
  const Thrown refused = ThrownBy<HttpStoreException>([&] { Read(*accessor, url + "?sig=s3cr3t", 10, 200); });
  EXPECT_NE(refused.message.find("with the whole object"), std::string::npos) << refused.message;
  EXPECT_EQ(refused.message.find("s3cr3t"), std::string::npos) << refused.message;
}

TEST_F(HttpObjectAccessorTest, APathIsSentAsTheUrlSpellsIt) {
  const auto accessor = MakeAccessor();
  struct Case {
    const char* path;
    const char* expected;
  };
  // A '+' in a path is the character itself, never a blank.
  for (const Case& c :
       {Case{"/a+b.bin", "plus sign"}, Case{"/a%2Bb.bin", "plus sign"}, Case{"/a%20b.bin", "blank"}}) {
    // The trace names the path in any failure of this round, as the compared contents alone would
    // not tell the first two cases apart.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Read(*accessor, Peer().Url(c.path), 0, 64), c.expected);
  }
  // Escapes are decoded once and encoded once: the server sees them as sent.
  const std::string echoed = Read(*accessor, Peer().Url("/echo/a%20b+c?x=1%2B2"), 0, 4096);
  // In the path the bare '+' arrives as %2B and the blank as %20, while the query keeps its %2B
  // untouched. Encoding an escape a second time would show up here as %252B or %2520.
  EXPECT_NE(echoed.find("|/echo/a%20b%2Bc?x=1%2B2"), std::string::npos) << echoed;
}

TEST_F(HttpObjectAccessorTest, HeadReportsTheLengthAndTheBareEtag) {
  const auto accessor = MakeAccessor();
  // HEAD brings no body, so size and checksum can come only from the headers of the answer.
  const HeadObjectResult head = accessor->HeadObject(MakeRequestUri(Peer().Url("/object.bin")));
  EXPECT_EQ(head.size, ObjectBytes().size());
  ASSERT_TRUE(head.checksum.has_value());
  EXPECT_FALSE(head.checksum->empty());
  EXPECT_EQ(head.checksum->find('"'), std::string::npos);
  // An answer without an ETag leaves the checksum unset rather than empty, so callers can tell a
  // missing tag from a present one.
  EXPECT_FALSE(accessor->HeadObject(MakeRequestUri(Peer().Url("/noetag.bin"))).checksum.has_value());
  const Thrown missing = ThrownBy<HttpStoreClientException>(
      [&] { accessor->HeadObject(MakeRequestUri(Peer().Url("/missing.bin?X-Amz-Signature=s3cr3t"))); });
  // An error answer to HEAD has no document to quote, so the message falls back on a text chosen
  // by the status 404.
  EXPECT_NE(missing.message.find("Code: 404"), std::string::npos) << missing.message;
  EXPECT_NE(missing.message.find("Network resource not found"), std::string::npos) << missing.message;
  EXPECT_EQ(missing.message.find("s3cr3t"), std::string::npos) << missing.message;
}

TEST_F(HttpObjectAccessorTest, SizeProbesJudgeEveryKindOfAnswer) {
  const auto accessor = MakeAccessor();
  struct Case {
    std::string url;
    HttpFileSizeResult expected;
  };
  const ClosedPort closed;
  // The size means something only together with Found: an empty file and every failure alike carry
  // 0. A 404 is a definite Unavailable, a 503 leaves the question open as Undetermined, and a
  // refused connection or certificate counts as Unreachable because no HTTP answer came at all.
  const std::vector<Case> cases = {
      {Peer().Url("/object.bin"), {HttpFileSizeResult::Found, ObjectBytes().size()}},
      // HEAD refused, the one-byte range tells the total.
      {Peer().Url("/headforbidden.bin"), {HttpFileSizeResult::Found, 5000}},
      // A range of an empty file is refused (416): the plain GET tells.
      {Peer().Url("/empty.bin"), {HttpFileSizeResult::Found, 0}},
      {Peer().Url("/missing.bin"), {HttpFileSizeResult::Unavailable, 0}},
      {Peer().Url("/status/503"), {HttpFileSizeResult::Undetermined, 0}},
      {closed.Url("/x"), {HttpFileSizeResult::Unreachable, 0}},
      {Peer().TlsUrl("/object.bin"), {HttpFileSizeResult::Unreachable, 0}},  // an unknown CA
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(accessor->FetchHttpFileSize(MakeRequestUri(c.url)), c.expected);
  }
}

TEST_F(HttpObjectAccessorTest, ErrorAnswersBecomeTheExceptionsTheirS3DocumentsName) {
  const auto accessor = MakeAccessor();
  // Expiry has an exception type of its own, unlike the other S3 codes below, which arrive as
  // HttpStoreClientException with the code in a field.
  const Thrown expired =
      ThrownBy<ExpiredPresignedUrlException>([&] { Read(*accessor, Peer().Url("/s3/expired"), 0, 4096); });
  EXPECT_EQ(expired.message, "Access Denied - Request has expired");
  struct Case {
    const char* path;
    int32_t status;
    std::string text;  // the error text the message shows
    std::string code;
    bool retriable;
  };
  // The text is built from the document's code and message, with gaps filled according to the
  // status. With a code but no message, the 400 case gives "InvalidArgument - " followed by the
  // general text "Network error". Where no S3 error can be read, the code stays empty and the
  // status text stands alone, as for 500 and the empty 404. Here 500 and 503 may be retried, while
  // 400, 403 and 404 are final.
  for (const Case& c : {Case{"/s3/denied", 403, "AccessDenied - Access Denied", "AccessDenied", false},
                        Case{"/s3/slowdown", 503, "SlowDown - Please reduce your request rate.", "SlowDown", true},
                        Case{"/s3/notanerror", 500, "Internal server error", "", true},
                        Case{"/s3/codeonly", 400, "InvalidArgument - Network error", "InvalidArgument", false},
                        Case{"/s3/emptynotfound", 404, "Network resource not found", "", false}}) {
    SCOPED_TRACE(c.path);
    try {
      Read(*accessor, Peer().Url(c.path), 0, 4096);
      // Reached only if the read returns; without it a read that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "nothing thrown";
    } catch (const HttpStoreClientException& e) {
      EXPECT_EQ(e.StatusCode(), c.status);
      EXPECT_EQ(e.ErrorCode(), c.code);
      // Body() holds the composed text, not the raw XML the server sent.
      EXPECT_EQ(e.Body(), c.text);
      // Only zero or non-zero counts: any non-zero flag marks the failure as one that may be tried
      // again.
      EXPECT_EQ(e.Flag() != 0, c.retriable);
      EXPECT_EQ(e.Method(), "GET");
    }
  }
  // No answer at all: the status of an unavailable service, no S3 code.
  const ClosedPort closed;
  try {
    Read(*accessor, closed.Url("/x"), 0, 16);
    ADD_FAILURE() << "nothing thrown";
  } catch (const HttpStoreClientException& e) {
    // No server sent this status. The accessor supplies 503 itself, so code that looks at the
    // status treats a dead connection like a service that is down for the moment.
    EXPECT_EQ(e.StatusCode(), 503);
    EXPECT_EQ(e.Body(), "Network error");
    EXPECT_TRUE(e.Flag() != 0);
  }
}

TEST_F(HttpObjectAccessorTest, TheErrorTextQuotesTheAnswersCodeButNeverTheRequestsQuery) {
  // The code of the document is the server's text, shown whatever it
  // spells, even the query's own letters; the URL is named without its query.
  const auto accessor = MakeAccessor();
  const std::string url = Peer().Url("/s3/echoed");
  try {
    // The query ends in the same letters as the code in the document. Stripping the query's text
    // from the finished message would therefore damage the code, which the checks below would
    // notice.
    Read(*accessor, url + "?sig=xed", 0, 4096);
    ADD_FAILURE() << "nothing thrown";
  } catch (const HttpStoreClientException& e) {
    EXPECT_EQ(e.ErrorCode(), "AccessCodeDsig=xed");
    EXPECT_EQ(e.Body(), "AccessCodeDsig=xed - Access denied");
    const std::string what = e.what();
    // The line break directly after the address proves that nothing of the query follows it.
    EXPECT_NE(what.find("URL: " + url + "\n"), std::string::npos) << what;
    // The search is for "?sig" because "sig=xed" rightly occurs in the quoted code.
    EXPECT_EQ(what.find("?sig"), std::string::npos) << what;
  }
}

TEST_F(HttpObjectAccessorTest, TheDefaultHandlerKeepsTheWholeBodyAndNoQuery) {
  // Without a handler argument the accessor uses its default one, which throws HttpException and
  // does not take the S3 document apart.
  HttpObjectAccessor accessor(HttpClientParams{}, std::make_unique<DefaultHttpRequestBuilder>());
  const Thrown thrown =
      ThrownBy<HttpException>([&] { Read(accessor, Peer().Url("/s3/denied?sig=s3cr3t"), 0, 4096); });
  // The raw XML element is still in the message, where the S3 handler would have shown only
  // "AccessDenied - Access Denied".
  EXPECT_NE(thrown.message.find("<Code>AccessDenied</Code>"), std::string::npos) << thrown.message;
  EXPECT_EQ(thrown.message.find("s3cr3t"), std::string::npos) << thrown.message;
}

TEST_F(HttpObjectAccessorTest, TheCacheVerdictIsReadWithoutRegardToCase) {
  const auto accessor = MakeAccessor();
  struct Case {
    const char* path;
    RemoteCacheStatus expected;
  };
  // The whole value is compared, not a prefix: "hitting" is no hit. An unknown, empty or absent
  // verdict gives None, and the read itself succeeds just the same.
  for (const Case& c :
       {Case{"/cache/hit", RemoteCacheStatus::Hit}, Case{"/cache/HIT", RemoteCacheStatus::Hit},
        Case{"/cache/miss", RemoteCacheStatus::Miss}, Case{"/cache/hitting", RemoteCacheStatus::None},
        Case{"/cache/empty", RemoteCacheStatus::None}, Case{"/object.bin", RemoteCacheStatus::None}}) {
    SCOPED_TRACE(c.path);
    HttpObject object;
    EXPECT_EQ(Read(*accessor, Peer().Url(c.path), 0, 6, &object).size(), 6u);
    EXPECT_EQ(object.cacheStatus, c.expected);
  }
}

TEST_F(HttpObjectAccessorTest, ReadsThroughTheCacheGoToItAndNameTheirTarget) {
  struct Case {
    std::string target;
    std::string host;
    std::string scheme;
  };
  // The test server plays the cache here. The target hosts are never contacted, so an echo that
  // comes back proves the request went to the cache's address.
  const std::string cache = "127.0.0.1:" + std::to_string(Peer().Port());
  for (const Case& c :
       {Case{"https://bucket.example.com/echo/obj?X-Amz-Signature=abc", "bucket.example.com", "https"},
        Case{"http://files.example.com:9000/echo/obj", "files.example.com:9000", "http"},
        Case{"https://files.example.com:8443/echo/obj", "files.example.com:8443", "https"}}) {
    SCOPED_TRACE(c.target);
    // The first argument chooses the scheme towards the cache: false for http, true for https. It
    // is independent of the target's own scheme.
    const auto accessor = MakeAccessor({}, std::make_unique<HostOverrideHttpRequestBuilder>(false, cache));
    // The range ends at offset + size - 1, that is 8192 + 4096 - 1 = 12287, because HTTP ranges
    // include their last byte.
    const std::string echoed = Read(*accessor, c.target, 8192, 4096);
    // The check for npos is needed: substr with npos as its start would throw for the targets that
    // have no query.
    const std::string query = c.target.find('?') == std::string::npos ? "" : c.target.substr(c.target.find('?'));
    // The echo lists host, target scheme, store marker, range and request URI. The host keeps a
    // port only where the target names one, so 9000 and 8443 appear while the first target has
    // none.
    EXPECT_EQ(echoed, c.host + "|" + c.scheme + "|1|bytes=8192-12287|/echo/obj" + query);
  }
}

TEST_F(HttpObjectAccessorTest, ACacheElsewhereIsReachedOverTheSchemeItsLocationNames) {
  // A cache host on port 8080 over plain http, an https target on its
  // default port: the request goes to the cache and names the target.
  const HostOverrideHttpRequestBuilder builder(false, "cache.example.com:8080");
  std::vector<char> memory(4096);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  // Building the request sends nothing, so the cache host need not exist and the parts can be
  // examined directly.
  const HttpClientRequest request =
      builder.BuildRequest(MakeRequestUri("https://files.example.com/obj?X-Amz-Signature=abc"), &buffer, 0);
  // Scheme, host and port come from the cache location, path and query from the target. The
  // headers below carry the rest of the target, without which the cache could not tell where to
  // fetch from.
  EXPECT_EQ(request.uri.GetURIString(), "http://cache.example.com:8080/obj?X-Amz-Signature=abc");
  EXPECT_EQ(request.headers.at("host"), "files.example.com");
  EXPECT_EQ(request.headers.at("orvik-http-scheme"), "https");
  EXPECT_EQ(request.headers.at("orvik-http-store"), "1");
  // Sent, it meets no such host: a network failure, nothing refused first.
  const auto accessor =
      MakeAccessor({}, std::make_unique<HostOverrideHttpRequestBuilder>(false, "cache.invalid:8080"));
  // Names under .invalid never resolve, while the target itself is up and would answer. The
  // failure therefore also shows that the accessor does not fall back on the target.
  const Thrown unreached =
      ThrownBy<HttpStoreClientException>([&] { Read(*accessor, Peer().Url("/object.bin"), 0, 16); });
  EXPECT_NE(unreached.message.find("Network error"), std::string::npos) << unreached.message;
  const auto secure = MakeAccessor({}, std::make_unique<HostOverrideHttpRequestBuilder>(true, "cache.invalid:8443"));
  // The same holds for a cache reached over https; here only the exception type is checked.
  ThrownBy<HttpStoreClientException>([&] { Read(*secure, Peer().Url("/object.bin"), 0, 16); });
}

// Chunked answers, bodies cut short and redirects, from the HTTP server of
// the tests (plain http on 127.0.0.1), whose objects hold byte i mod 251 at
// offset i.
class HttpObjectAccessorAnswersTest : public HttpObjectAccessorTest {
 protected:
  // This replaces the base check, so only the server owned by this fixture is asserted.
  void SetUp() override { ASSERT_TRUE(server_.Ready()); }

  std::string Url(const std::string& path) const { return server_.Url(path, true); }

  // The expected bytes depend on the absolute offset: Pattern(5000, 3000) begins with 5000 mod 251
  // = 231. As 251 is prime, data misplaced by a block of 4096 bytes does not match either, since
  // 4096 mod 251 is 80.
  static std::string Pattern(uint64_t start, uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((start + i) % 251);
    }
    return bytes;
  }

  // The test framework creates a fixture object per test, so each test gets a server of its own
  // that ends with it.
  HttpsTestServer server_{ORVIK_HTTPS_TEST_SERVER, true};
};

TEST_F(HttpObjectAccessorAnswersTest, AChunkedAnswerReadsAsTheBytesItBrought) {
  const auto accessor = MakeAccessor();
  struct Case {
    uint64_t offset;
    size_t size;
    size_t expected;
  };
  // The object has 10500 bytes, so the read at 10000 gets the remaining 500, and offset 10499 is
  // its very last byte.
  for (const Case& c : {Case{0, 4096, 4096}, Case{5000, 3000, 3000}, Case{10000, 4096, 500}, Case{10499, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    HttpObject object;
    EXPECT_EQ(Read(*accessor, Url("/chunked/10500"), c.offset, c.size, &object), Pattern(c.offset, c.expected));
    // A chunked answer has no Content-Length, so the total cannot have been taken from that
    // header.
    EXPECT_EQ(object.totalSize, 10500u);
  }
  // Read from its first byte without a range the whole answer comes, as
  // long as the buffer holds it.
  EXPECT_EQ(Read(*accessor, Url("/chunked/700"), 0, 700), Pattern(0, 700));
  // The HEAD tells no size; the one-byte range does.
  EXPECT_EQ(accessor->FetchHttpFileSize(MakeRequestUri(Url("/chunked/10500"))),
            (HttpFileSizeResult{HttpFileSizeResult::Found, 10500}));
}

TEST_F(HttpObjectAccessorAnswersTest, ABodyCutShortIsTheRetriableNetworkFailureItIs) {
  const auto accessor = MakeAccessor();
  // Both a read from the first byte and one from the middle are tried, since an answer to offset 0
  // is accepted in more forms than others.
  for (const uint64_t offset : {0ull, 100ull}) {
    SCOPED_TRACE(offset);
    try {
      Read(*accessor, Url("/cut/5000/100"), offset, 4096);
      ADD_FAILURE() << "nothing thrown";
    } catch (const HttpStoreClientException& e) {
      // The status came before the cut; the answer never came whole.
      EXPECT_EQ(e.StatusCode(), 206);
      EXPECT_EQ(e.Body(), "Network error");
      EXPECT_NE(e.Flag(), 0) << "a cut transfer is tried again like one that got no answer";
    }
  }
  // An answer larger than the buffer (a server that ignores the range)
  // stays final: it would be as large again.
  try {
    // Offset 0 rules out the refusal for a wrong starting byte: what fails here is only that 100
    // bytes do not fit into 10.
    Read(*accessor, Peer().Url("/norange/small.bin"), 0, 10);
    ADD_FAILURE() << "nothing thrown";
  } catch (const HttpStoreClientException& e) {
    EXPECT_EQ(e.StatusCode(), 200);
    EXPECT_EQ(e.Flag(), 0);
  }
}

TEST_F(HttpObjectAccessorAnswersTest, ReadsFollowAFewRedirectsToHttpOrHttpsOnly) {
  const auto accessor = MakeAccessor();
  // One redirect and the largest number that is still followed.
  for (const int hops : {1, 5}) {
    SCOPED_TRACE(hops);
    const std::string chunked = Url("/redirect/" + std::to_string(hops) + "/chunked/10500");
    // The range has to survive every hop: if it were lost, the bytes would start with the pattern
    // of offset 0 instead of 8192. The read ends at 10192, inside the object, so it is a full one.
    EXPECT_EQ(Read(*accessor, chunked, 8192, 2000), Pattern(8192, 2000));
    EXPECT_EQ(accessor->FetchHttpFileSize(MakeRequestUri(chunked)),
              (HttpFileSizeResult{HttpFileSizeResult::Found, 10500}));
    const std::string plain = Url("/redirect/" + std::to_string(hops) + "/object/7000");
    EXPECT_EQ(Read(*accessor, plain, 0, 4096), Pattern(0, 4096));
    // HEAD follows redirects as reads do and reports the size of the final object, not of a
    // redirect answer.
    EXPECT_EQ(accessor->HeadObject(MakeRequestUri(plain)).size, 7000u);
  }
  // One more than five, or one to another scheme, is no answer: a final
  // one (asked again, it meets the same redirect), which names where the
  // redirect led.
  EXPECT_EQ(accessor->FetchHttpFileSize(MakeRequestUri(Url("/redirect/6/object/7000"))),
            (HttpFileSizeResult{HttpFileSizeResult::Unreachable, 0}));
  const std::pair<std::string, std::string> refused[] = {
      {"/redirect/6/object/7000", "one hop past the 5 followed: to " + Url("/object/7000")},
      {"/redirect-to?location=file%3A%2F%2F%2Fetc%2Fpasswd",
       "to a scheme other than http and https: to file:///etc/passwd"},
      {"/redirect-to?location=ftp%3A%2F%2F127.0.0.1%2Fx",
       "to a scheme other than http and https: to ftp://127.0.0.1/x"},
  };
  for (const auto& [path, text] : refused) {
    SCOPED_TRACE(path);
    try {
      Read(*accessor, Url(path), 0, 16);
      ADD_FAILURE() << "nothing thrown";
    } catch (const HttpStoreClientException& e) {
      // Unlike a refused connection or a cut body, this failure must not be marked for another
      // try.
      EXPECT_EQ(e.Flag(), 0);
      EXPECT_NE(std::string(e.what()).find("Redirect not followed, " + text), std::string::npos) << e.what();
    }
  }
}

TEST_F(HttpObjectAccessorTest, ReadsOverTlsTrustTheConfiguredCa) {
  HttpClientParams trusting;
  // Trust is set per accessor through its parameters, which is why the strict accessor below,
  // built without them, refuses the same server.
  trusting.caFile = Peer().CaFile();
  const auto accessor = MakeAccessor(trusting);
  EXPECT_EQ(Read(*accessor, Peer().TlsUrl("/object.bin"), 100, 50), ObjectBytes().substr(100, 50));
  // Without the test CA the server's certificate is refused.
  const auto strict = MakeAccessor();
  ThrownBy<HttpStoreClientException>([&] { Read(*strict, Peer().TlsUrl("/object.bin"), 100, 50); });
  // A remote cache reached over https, with its certificate checked.
  const auto cached = MakeAccessor(trusting, std::make_unique<HostOverrideHttpRequestBuilder>(
                                                 true, "127.0.0.1:" + std::to_string(Peer().TlsPort())));
  // The scheme in the echo is the target's http, although the connection to the cache uses TLS.
  EXPECT_EQ(Read(*cached, "http://files.example.com/echo/obj?X-Amz-Signature=abc", 0, 4096),
            "files.example.com|http|1|bytes=0-4095|/echo/obj?X-Amz-Signature=abc");
}

TEST_F(HttpObjectAccessorTest, AnUploadTheServerRefusesReachesTheErrorHandler) {
  const auto accessor = MakeAccessor();
  const std::string data = "payload";
  try {
    // The range only points at the string's bytes, so the string has to live until the call is
    // over.
    accessor->PutObject(MakeRequestUri(Peer().Url("/object.bin")), MemRange(data.data(), data.size()));
    ADD_FAILURE() << "nothing thrown";
  } catch (const HttpStoreClientException& e) {
    EXPECT_EQ(e.Method(), "PUT");
    EXPECT_EQ(e.StatusCode(), 405);
    // The 405 answer yields no S3 error, so the general text is used, as for the 400 without a
    // message.
    EXPECT_EQ(e.Body(), "Network error");
  }
}

TEST_F(HttpObjectAccessorTest, ARequestIsBoundedInTimeEvenWhileBytesKeepTrickling) {
  // The slow location sends 2000 bytes a second, well within the inactivity
  // limit, so only the limit on the whole exchange ends the read.
  HttpClientParams params;
  // At 2000 bytes a second the 12000 bytes would need about 6 seconds, while 300 ms allow only
  // some 600 bytes. The margin is wide enough that a slow machine does not change the outcome.
  params.totalTimeoutMs = 300;
  const auto accessor = MakeAccessor(params);
  try {
    Read(*accessor, Peer().Url("/slow/object.bin"), 0, 12000);
    ADD_FAILURE() << "the read ran to its end";
  } catch (const HttpStoreClientException& e) {
    EXPECT_EQ(e.Body(), "Request timeout");
  }
}

TEST_F(HttpObjectAccessorTest, CancelledRequestsStayCancelledUntilANewClient) {
  const auto accessor = MakeAccessor();
  // Nothing is under way at this point, so the test shows that cancelling also stops requests made
  // later.
  accessor->CancelRequests();
  const Thrown cancelled =
      ThrownBy<HttpStoreClientException>([&] { Read(*accessor, Peer().Url("/object.bin"), 0, 16); });
  EXPECT_NE(cancelled.message.find("User cancelled"), std::string::npos) << cancelled.message;
  // The size probe reports the cancelled state as Unreachable instead of throwing, so its callers
  // see no difference from a dead server.
  EXPECT_EQ(accessor->FetchHttpFileSize(MakeRequestUri(Peer().Url("/object.bin"))),
            (HttpFileSizeResult{HttpFileSizeResult::Unreachable, 0}));
  // Reconfiguring, even with default parameters, ends the cancelled state, and the same accessor
  // serves again.
  accessor->Reconfigure(HttpClientParams{});
  EXPECT_EQ(Read(*accessor, Peer().Url("/object.bin"), 0, 16), ObjectBytes().substr(0, 16));
}

TEST_F(HttpObjectAccessorTest, ContentRangeTotalsAreReadFromTheLastSlash) {
  struct Case {
    const char* value;
    std::optional<uint64_t> expected;
  };
  // An unknown total "*", a missing slash and anything that is not a plain number give no value.
  // The sign in "-5" must be refused, as an unsigned conversion could wrap it into a huge size.
  // The last case is 2^64 - 1, the largest value that fits.
  for (const Case& c :
       {Case{"bytes 0-0/1234", 1234}, Case{"bytes 0-0/*", std::nullopt}, Case{"bytes 0-0", std::nullopt},
        Case{"bytes 1-2/x", std::nullopt}, Case{"bytes 1-2/-5", std::nullopt},
        Case{"bytes 1-2/18446744073709551615", 18446744073709551615ull}}) {
    EXPECT_EQ(ParseContentRangeTotal(c.value), c.expected) << c.value;
  }
}

}  // namespace

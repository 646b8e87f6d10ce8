#include "Actors/TcpTransport/TcpResolver.h"

#include <future>

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "TcpTestSupport.h"

namespace {

using namespace tcp_test;
using boost::asio::ip::make_address;

TEST(TcpResolver, IpLiteralsNeedNoLookup) {
  IoThread io;
  TcpResolver resolver(io.Context(), 8910);
  EXPECT_EQ(resolver.ResolveUri(Poco::URI("actor.tcp://127.0.0.1/Service")),
            TcpResolver::Endpoints({tcp::endpoint(make_address("127.0.0.1"), 8910)}));
  EXPECT_EQ(resolver.ResolveUri(Poco::URI("https://[::1]:7000")),
            TcpResolver::Endpoints({tcp::endpoint(make_address("::1"), 7000)}));
  EXPECT_EQ(resolver.Resolve("127.0.0.1", 81),
            TcpResolver::Endpoints({tcp::endpoint(make_address("127.0.0.1"), 81)}));
}

TEST(TcpResolver, UnknownNamesGiveNoEndpoints) {
  IoThread io;
  TcpResolver resolver(io.Context(), 8910);
  EXPECT_TRUE(resolver.Resolve("no-such-host.invalid", 80).empty());

  std::promise<std::pair<bool, size_t>> outcome;
  std::thread::id callbackThread;
  resolver.ResolveAsync("no-such-host.invalid", 80,
                        [&](const boost::system::error_code& error, const TcpResolver::Endpoints& found) {
                          callbackThread = std::this_thread::get_id();
                          outcome.set_value({static_cast<bool>(error), found.size()});
                        });
  const auto [failed, count] = outcome.get_future().get();
  EXPECT_TRUE(failed);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(callbackThread, std::this_thread::get_id());
}

TEST(TcpResolver, ResolvesAsynchronouslyOnTheLoop) {
  IoThread io;
  TcpResolver resolver(io.Context(), 8910);
  std::promise<TcpResolver::Endpoints> found;
  resolver.ResolveAsync("127.0.0.1", 4242,
                        [&](const boost::system::error_code&, const TcpResolver::Endpoints& endpoints) {
                          found.set_value(endpoints);
                        });
  EXPECT_EQ(found.get_future().get(), TcpResolver::Endpoints({tcp::endpoint(make_address("127.0.0.1"), 4242)}));
}

}  // namespace

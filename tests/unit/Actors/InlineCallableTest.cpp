#include "Actors/InlineCallable.h"

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/AsyncFunctionMessage.h"
#include "Actors/MethodCallMessage.h"

namespace {

class Till {
 public:
  virtual ~Till() = default;
  virtual int Ring(const std::string& item, std::shared_ptr<int> token, uint64_t cents, uint64_t count) = 0;
};

class Register : public Till {
 public:
  int Ring(const std::string& item, std::shared_ptr<int> token, uint64_t cents, uint64_t count) override {
    return static_cast<int>(item.size() + static_cast<size_t>(*token) + cents + count);
  }
};

// A capture of `Bytes` bytes besides its token, whose copy may throw.
template <size_t Bytes>
struct Capture {
  std::shared_ptr<int> token;
  std::array<char, Bytes> filler{};
  bool throwOnCopy = false;

  Capture(std::shared_ptr<int> t, bool throws) : token(std::move(t)), throwOnCopy(throws) {}
  Capture(const Capture& other) : token(other.token), filler(other.filler), throwOnCopy(other.throwOnCopy) {
    if (throwOnCopy) {
      throw std::runtime_error("copy");
    }
  }
  int operator()(Till*) const { return *token + static_cast<int>(filler.size()); }
};

using Call = InlineCallable<int(Till*)>;
constexpr size_t kSmall = 8;
constexpr size_t kLarge = Call::kInlineBytes + 8;

// Made from each kind of callable, a call keeps what it captured, inside or
// on the heap by its size, runs it as often as asked, and destroys it with
// itself whether it ran or not; a capture whose copy throws leaves nothing
// behind.
TEST(InlineCallableTest, KeepsItsCaptureWhereItFitsAndDestroysItWithItselfRunOrNot) {
  struct Case {
    const char* name;
    int runs;
    bool throws;
    bool expectInline;
    int expectResult;
    std::function<std::unique_ptr<Call>(const std::shared_ptr<int>&, bool)> make;
  };
  const Case cases[] = {
      {"bound method, run", 1, false, true, 4 + 1 + 100 + 2,
       [](const std::shared_ptr<int>& token, bool) {
         return std::make_unique<Call>(
             std::bind(&Till::Ring, std::placeholders::_1, std::string("soap"), token, uint64_t{100}, uint64_t{2}));
       }},
      {"bound method, dropped", 0, false, true, 0,
       [](const std::shared_ptr<int>& token, bool) {
         return std::make_unique<Call>(std::bind(&Till::Ring, std::placeholders::_1,
                                                 std::string("a name past the small buffer of a string"), token,
                                                 uint64_t{1}, uint64_t{2}));
       }},
      {"small, run twice", 2, false, true, 1 + static_cast<int>(kSmall),
       [](const std::shared_ptr<int>& token, bool) {
         return std::make_unique<Call>(Capture<kSmall>(token, false));
       }},
      {"fills the buffer, dropped", 0, false, true, 0,
       [](const std::shared_ptr<int>& token, bool) {
         return std::make_unique<Call>(Capture<Call::kInlineBytes - 24>(token, false));
       }},
      {"large, run", 1, false, false, 1 + static_cast<int>(kLarge),
       [](const std::shared_ptr<int>& token, bool) {
         return std::make_unique<Call>(Capture<kLarge>(token, false));
       }},
      {"large, dropped", 0, false, false, 0,
       [](const std::shared_ptr<int>& token, bool) {
         return std::make_unique<Call>(Capture<kLarge>(token, false));
       }},
      {"small copy throws", 0, true, true, 0,
       [](const std::shared_ptr<int>& token, bool throws) {
         const Capture<kSmall> capture(token, throws);
         return std::make_unique<Call>(capture);
       }},
      {"large copy throws", 0, true, false, 0,
       [](const std::shared_ptr<int>& token, bool throws) {
         const Capture<kLarge> capture(token, throws);
         return std::make_unique<Call>(capture);
       }},
  };
  static_assert(sizeof(Capture<Call::kInlineBytes - 24>) == Call::kInlineBytes);
  Register till;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<int>(1);
    if (c.throws) {
      EXPECT_THROW(c.make(token, true), std::runtime_error);
      EXPECT_EQ(token.use_count(), 1);
      continue;
    }
    std::unique_ptr<Call> call = c.make(token, false);
    EXPECT_EQ(token.use_count(), 2) << "one capture of the token, wherever it lies";
    EXPECT_EQ(call->IsInline(), c.expectInline);
    for (int run = 0; run < c.runs; ++run) {
      EXPECT_EQ((*call)(&till), c.expectResult);
    }
    EXPECT_EQ(token.use_count(), 2) << "running leaves the capture in place";
    call.reset();
    EXPECT_EQ(token.use_count(), 1) << "the capture goes with the call";
  }
}

// Nothing to call: an empty function or a null pointer makes an empty call,
// which throws what an empty std::function throws.
TEST(InlineCallableTest, AnEmptyFunctionOrNullPointerMakesACallThatThrowsBadFunctionCall) {
  Register till;
  Call fromEmpty{std::function<int(Till*)>()};
  int (*none)(Till*) = nullptr;
  Call fromNull{none};
  EXPECT_THROW(fromEmpty(&till), std::bad_function_call);
  EXPECT_THROW(fromNull(&till), std::bad_function_call);
  Call fromFull{std::function<int(Till*)>([](Till*) { return 5; })};
  EXPECT_EQ(fromFull(&till), 5);
}

// The call messages the call templates build keep their arguments inside,
// and drop them with the message when it is never run.
TEST(InlineCallableTest, ACallMessageDroppedUnrunDestroysItsArguments) {
  auto token = std::make_shared<int>(1);
  std::string item = "soap";
  {
    MethodCallMessage<Till, int, const std::string&, std::shared_ptr<int>, uint64_t, uint64_t> call(
        5, &Till::Ring, item, token, uint64_t{1}, uint64_t{2});
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
  Register till;
  auto call =
      std::make_unique<MethodCallMessage<Till, int, const std::string&, std::shared_ptr<int>, uint64_t, uint64_t>>(
          5, &Till::Ring, item, token, uint64_t{1}, uint64_t{2});
  std::unique_ptr<Message> result = call->Invoke(&till);
  EXPECT_EQ(AsResult<int>(result.get())->value, 4 + 1 + 1 + 2);
  call.reset();
  EXPECT_EQ(token.use_count(), 1);
}

// A function message's smaller buffer still holds the worker pool's usual
// piece inside (a job's std::function, its blocks and a shared result), and
// a capture past it goes on the heap, where the piece ran as before.
TEST(InlineCallableTest, AFunctionMessageKeepsAPieceOfParallelWorkInside) {
  using Piece = InlineCallable<size_t(), kAsyncFunctionInlineBytes>;
  std::function<size_t(int)> work = [](int block) { return static_cast<size_t>(block) * 2; };
  const std::vector<int> blocks = {1, 2, 3};
  auto done = std::make_shared<size_t>(0);
  Piece piece([work, blocks, done] {
    for (int block : blocks) {
      *done += work(block);
    }
    return *done;
  });
  EXPECT_TRUE(piece.IsInline());
  EXPECT_EQ(piece(), 12u);
  auto token = std::make_shared<int>(1);
  Piece large([capture = Capture<kAsyncFunctionInlineBytes>(token, false)] {
    return static_cast<size_t>(capture(nullptr));
  });
  EXPECT_FALSE(large.IsInline());
  EXPECT_EQ(large(), 1u + kAsyncFunctionInlineBytes);
}

}  // namespace

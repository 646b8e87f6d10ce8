/*
 * Checks how a method call travels as a message: it is built from a method pointer and arguments,
 * invoked later on a serving object, and gives its result back as another message. Corner is that
 * object and records what reached it, so the tests can compare the caller's arguments with those
 * the method saw. Further tests cover how a message is recognised as a query, a call or a typed
 * result, and how event handlers built on a method pointer call it and compare themselves.
 */
#include "Actors/MethodCallMessage.h"

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ExternalQuery.h"

namespace {

class Shop {
 public:
  virtual ~Shop() = default;
  virtual void Open() = 0;
  virtual int Price(const std::string& item) = 0;
  virtual void Stock(std::string& item, std::shared_ptr<int> count) = 0;
  virtual const std::string& Name() = 0;
};

class Corner : public Shop {
 public:
  void Open() override { ++opened; }
  int Price(const std::string& item) override { return static_cast<int>(item.size()); }
  // Reads both arguments before overwriting item, so a test sees the value passed in and can also
  // check where the write lands.
  void Stock(std::string& item, std::shared_ptr<int> count) override {
    stocked.push_back(item + "=" + std::to_string(*count));
    item = "changed by the shop";
  }
  const std::string& Name() override { return name; }

  int opened = 0;
  std::vector<std::string> stocked;
  std::string name = "corner";
};

TEST(MethodCallMessageTest, AVoidCallYieldsAnEmptyResult) {
  Corner shop;
  MethodCallMessage<Shop, void> call(0, &Shop::Open);
  std::unique_ptr<Message> result = call.Invoke(&shop);
  EXPECT_EQ(shop.opened, 1);
  EXPECT_NE(dynamic_cast<ResultMessage<void>*>(result.get()), nullptr);
  EXPECT_EQ(result->GetPriority(), 0);
}

TEST(MethodCallMessageTest, BindsCopiesOfTheArguments) {
  Corner shop;
  std::string item = "apples";
  auto count = std::make_shared<int>(3);
  // The template arguments repeat the method's parameter types, references included, yet item is
  // copied into the call; a stored reference would show the later "pears".
  MethodCallMessage<Shop, void, std::string&, std::shared_ptr<int>> stock(5, &Shop::Stock, item, count);
  MethodCallMessage<Shop, int, const std::string&> price(-5, &Shop::Price, item);
  item = "pears";  // the caller's object changes after the calls were built
  *count = 7;      // a shared object is shared, not deep-copied

  // Stock overwrites its item, but that is this call's own copy: the caller's string stays "pears"
  // and the price call keeps "apples".
  stock.Invoke(&shop);
  auto result = price.Invoke(&shop);
  EXPECT_EQ(shop.stocked, std::vector<std::string>{"apples=7"});
  // Price returns the length: "apples" gives 6, where "pears" would have given 5.
  EXPECT_EQ(dynamic_cast<ResultMessage<int>&>(*result).value, 6);
  EXPECT_EQ(item, "pears");
  EXPECT_EQ(stock.GetPriority(), 5);
  EXPECT_EQ(price.GetPriority(), -5);
}

TEST(MethodCallMessageTest, NamesTheInterfaceWhateverTheMethod) {
  MethodCallMessage<Shop, void> open(0, &Shop::Open);
  MethodCallMessage<Shop, int, const std::string&> price(0, &Shop::Price, "x");
  EXPECT_EQ(open.GetInterfaceType(), typeid(Shop));
  EXPECT_EQ(price.GetInterfaceType(), typeid(Shop));
  EXPECT_NE(open.GetInterfaceType(), typeid(open));
  EXPECT_EQ(open.GetInterfaceHash(), typeid(Shop).hash_code());
  EXPECT_EQ(price.GetInterfaceHash(), typeid(Shop).hash_code());
  EXPECT_EQ(open.GetName(), "");
}

// What a serving actor asks of every message it gets: whether it is a query
// and whether it is a method call, without a cast.
TEST(MethodCallMessageTest, EachKindOfMessageSaysWhetherItIsAQueryOrACall) {
  MethodCallMessage<Shop, void> call(0, &Shop::Open);
  StartMessage start;
  ResultMessage<int> result(3);
  ExternalQuery<void> query(std::make_unique<MethodCallMessage<Shop, void>>(0, &Shop::Open));
  struct Case {
    const char* name;
    Message* message;
    const QueryBase* query;
    const MethodCallBase* call;
  };
  // The query wraps a method call and still answers null to AsMethodCall: the message's own kind
  // counts, not its content.
  for (const Case& c : {Case{"call", &call, nullptr, &call}, Case{"start", &start, nullptr, nullptr},
                        Case{"result", &result, nullptr, nullptr}, Case{"query", &query, &query, nullptr}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->AsQuery(), c.query);
    EXPECT_EQ(c.message->AsMethodCall(), c.call);
  }
  // The wrapped call has to be fetched from the query first; asked directly, it does say that it
  // is a call.
  ASSERT_NE(query.GetMessage(), nullptr);
  EXPECT_NE(query.GetMessage()->AsMethodCall(), nullptr);
}

// A result is taken only as its own type: a result of another type, another
// message or none gives nothing, and the one taken is the very message.
TEST(MethodCallMessageTest, AResultIsTakenOnlyAsItsOwnType) {
  ResultMessage<int> number(7);
  // Same value, other type: int and long are distinct types even on platforms where they have the
  // same size.
  ResultMessage<long> wide(7);
  ResultMessage<void> nothing;
  // A named string, so that it outlives the result that refers to it.
  const std::string text = "t";
  ResultMessage<const std::string&> reference(text);
  StartMessage start;
  EXPECT_EQ(AsResult<int>(&number), &number);
  EXPECT_EQ(AsResult<long>(&number), nullptr);
  EXPECT_EQ(AsResult<int>(&wide), nullptr);
  EXPECT_EQ(AsResult<int>(&nothing), nullptr);
  EXPECT_EQ(AsResult<void>(&nothing), &nothing);
  EXPECT_EQ(AsResult<const std::string&>(&reference), &reference);
  // The reference is part of the result type, so std::string does not match const std::string&.
  EXPECT_EQ(AsResult<std::string>(&reference), nullptr);
  EXPECT_EQ(AsResult<int>(&start), nullptr);
  EXPECT_EQ(AsResult<int>(nullptr), nullptr);
}

TEST(MethodCallMessageTest, AReferenceResultRefersToTheServingObject) {
  Corner shop;
  MethodCallMessage<Shop, const std::string&> name(0, &Shop::Name);
  auto result = name.Invoke(&shop);
  const std::string& value = dynamic_cast<ResultMessage<const std::string&>&>(*result).value;
  // A copy made anywhere on the way would have another address than shop.name.
  EXPECT_EQ(&value, &shop.name);
}

TEST(MethodCallMessageTest, AnEmptyCallThrowsAndExceptionsPassThrough) {
  Corner shop;
  // The base class takes a std::function instead of a method pointer, which makes a call without a
  // target possible; std::function itself throws bad_function_call when it is empty.
  MethodCallMessageBase<Shop, int> empty(0, std::function<int(Shop*)>());
  EXPECT_THROW(empty.Invoke(&shop), std::bad_function_call);
  // The callee's exception leaves Invoke as it is and is not turned into a result message.
  MethodCallMessageBase<Shop, int> failing(0, [](Shop*) -> int { throw std::out_of_range("no"); });
  EXPECT_THROW(failing.Invoke(&shop), std::out_of_range);
}

// Both methods have the same signature, so handlers for them are of one class and differ only in
// the method pointer they hold.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Changed(const std::string& what) = 0;
  virtual void Moved(const std::string& what) = 0;
};

class Recorder : public Listener {
 public:
  void Changed(const std::string& what) override { events.push_back("changed " + what); }
  void Moved(const std::string& what) override { events.push_back("moved " + what); }
  std::vector<std::string> events;
};

// Shares the handler base but not the class, so that IsSame meets a handler of a foreign kind.
class OtherHandler : public EventHandlerBase<const std::string&> {
 public:
  void Handle(const std::string&) override {}
  bool IsSame(const EventHandlerBase*) const override { return false; }
};

TEST(ExternalMethodEventHandlerTest, CallsAtOnceAndKnowsItsTwin) {
  Recorder first;
  Recorder second;
  using Handler = ExternalMethodEventHandler<Listener, const std::string&>;
  Handler handler(&first, &Listener::Changed);
  handler.Handle("colour");
  EXPECT_EQ(first.events, std::vector<std::string>{"changed colour"});

  // The four handlers differ from the first in nothing, in the object, in the method and in the
  // class. Being the same takes an equal object and an equal method.
  const Handler twin(&first, &Listener::Changed);
  const Handler otherObject(&second, &Listener::Changed);
  const Handler otherMethod(&first, &Listener::Moved);
  const OtherHandler otherKind;
  EXPECT_TRUE(handler.IsSame(&twin));
  EXPECT_FALSE(handler.IsSame(&otherObject));
  EXPECT_FALSE(handler.IsSame(&otherMethod));
  EXPECT_FALSE(handler.IsSame(&otherKind));
  EXPECT_FALSE(handler.IsSame(nullptr));
}

}  // namespace

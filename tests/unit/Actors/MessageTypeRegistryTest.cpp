/*
 * Checks the process-wide registry that turns a numeric message id into a new message object. The
 * tests register two local message classes under ids, ask for messages by id and tell the class
 * made by dynamic_cast. Registrations outlive the test that made them, so the tests share state
 * and take care which ids they use.
 */
#include "Actors/MessageTypeRegistry.h"

#include <memory>

#include <gtest/gtest.h>

#include "Actors/Serializable.h"

namespace {

// Ids far from those of the system's own messages, so the process-wide
// registry keeps serving them unchanged.
class FirstKind : public SerializableMessage<FirstKind, 30001> {};
class SecondKind : public SerializableMessage<SecondKind, 30002> {};

TEST(MessageTypeRegistryTest, TypeIdIsTheTemplateArgument) {
  EXPECT_EQ(FirstKind().GetTypeId(), 30001);
  EXPECT_EQ(SecondKind::kTypeId, 30002);
  // The const reference keeps the temporary alive; read through the base class, the id must still
  // be 30002.
  const Serializable& serializable = SecondKind();
  EXPECT_EQ(serializable.GetTypeId(), 30002);
}

TEST(MessageTypeRegistryTest, CreatesANewMessageOfTheRegisteredClassEachTime) {
  MessageTypeRegistry& registry = MessageTypeRegistry::Instance();
  EXPECT_EQ(&registry, &MessageTypeRegistry::Instance());
  registry.RegisterType<FirstKind>(30001);
  EXPECT_TRUE(registry.IsRegistered(30001));

  std::unique_ptr<Message> first(registry.Create(30001));
  std::unique_ptr<Message> second(registry.Create(30001));
  EXPECT_NE(dynamic_cast<FirstKind*>(first.get()), nullptr);
  EXPECT_NE(dynamic_cast<FirstKind*>(second.get()), nullptr);
  // Both messages are still alive here, so equal addresses could only mean one shared object.
  EXPECT_NE(first.get(), second.get());
}

TEST(MessageTypeRegistryTest, LaterRegistrationReplacesTheFactory) {
  MessageTypeRegistry& registry = MessageTypeRegistry::Instance();
  // Neither class has 30003 as its own type id: the registry goes by the id given here.
  registry.RegisterType<FirstKind>(30003);
  registry.RegisterType<FirstKind>(30003);  // again: harmless
  std::unique_ptr<Message> before(registry.Create(30003));
  EXPECT_NE(dynamic_cast<FirstKind*>(before.get()), nullptr);

  registry.RegisterType<SecondKind>(30003);
  std::unique_ptr<Message> after(registry.Create(30003));
  EXPECT_NE(dynamic_cast<SecondKind*>(after.get()), nullptr);
}

TEST(MessageTypeRegistryTest, UnregisteredIdGivesNull) {
  MessageTypeRegistry& registry = MessageTypeRegistry::Instance();
  // No test here registers 30999; -32768 is the lowest int16_t.
  for (int16_t id : {int16_t{-1}, int16_t{0}, int16_t{30999}, int16_t{-32768}}) {
    EXPECT_FALSE(registry.IsRegistered(id)) << id;
    EXPECT_EQ(registry.Create(id), nullptr) << id;
  }
}

}  // namespace

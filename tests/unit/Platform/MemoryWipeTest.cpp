#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Platform.h"
#include "Platform/SecureString.h"
#include "Platform/SecretTaking.h"

// The tests below look at memory at the moment it is handed back to the heap:
// this binary's operator delete copies a watched block before freeing it.
namespace {

thread_local const void* watched_block = nullptr;
thread_local std::vector<unsigned char>* watched_bytes = nullptr;
thread_local std::size_t watched_size = 0;

void Release(void* block) noexcept {
  if (block != nullptr && block == watched_block && watched_bytes != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    watched_bytes->assign(bytes, bytes + watched_size);
    watched_block = nullptr;
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
// The array and the non-throwing forms too: libstdc++'s pass on to the
// ones above, but a sanitizer's runtime brings its own.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete[](void* block) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }

namespace {

// Records the bytes of `block` (of `size` bytes) as they are when freed.
class FreedBlockWatch {
 public:
  FreedBlockWatch(const void* block, std::size_t size) {
    watched_block = block;
    watched_bytes = &bytes_;
    watched_size = size;
  }
  ~FreedBlockWatch() {
    watched_block = nullptr;
    watched_bytes = nullptr;
  }
  bool Freed() const { return !bytes_.empty(); }
  bool AllZero() const {
    for (unsigned char byte : bytes_) {
      if (byte != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<unsigned char> bytes_;
};

// The bytes at `storage` as they are now, read so the compiler makes no
// assumption about memory whose object has ended.
std::string ImageOf(const void* storage, std::size_t size) {
  const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(storage);
  std::string image(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    image[i] = static_cast<char>(bytes[i]);
  }
  return image;
}

// The bytes a destroyed SecureString left at `storage`, with the pointer it
// keeps to its own small buffer zeroed: that pointer's bytes are whatever
// the address is, and any of them may equal a byte of the text.
std::string ImageOfDestroyedString(const void* storage) {
  std::string image = ImageOf(storage, sizeof(SecureString));
  // Where the small buffer lies in a string object, as an empty one shows.
  alignas(SecureString) unsigned char probe[sizeof(SecureString)];
  auto* empty = new (probe) SecureString();
  const std::ptrdiff_t offset = empty->data() - reinterpret_cast<const char*>(probe);
  empty->~SecureString();
  const char* const local = static_cast<const char*>(storage) + offset;
  const std::string pointer(reinterpret_cast<const char*>(&local), sizeof local);
  for (std::size_t at = image.find(pointer); at != std::string::npos; at = image.find(pointer, at + 1)) {
    image.replace(at, pointer.size(), pointer.size(), '\0');
  }
  return image;
}

TEST(WipeMemoryTest, ZeroesExactlyTheRange) {
  unsigned char block[64];
  std::memset(block, 0xA5, sizeof block);
  Platform::WipeMemory(block + 8, 40);
  for (std::size_t i = 0; i < sizeof block; ++i) {
    EXPECT_EQ(block[i], (i >= 8 && i < 48) ? 0 : 0xA5) << "byte " << i;
  }
}

TEST(WipeMemoryTest, ZeroLengthTouchesNothing) {
  unsigned char block[8];
  std::memset(block, 0x5A, sizeof block);
  Platform::WipeMemory(block, 0);
  Platform::WipeMemory(nullptr, 0);
  EXPECT_TRUE(std::all_of(block, block + 8, [](unsigned char b) { return b == 0x5A; }));
}

TEST(WipeMemoryTest, StoresSurviveImmediateRelease) {
  // A wipe followed by delete is the classic dead store an optimiser drops.
  auto* secret = new char[48];
  std::memset(secret, 'k', 48);
  FreedBlockWatch watch(secret, 48);
  Platform::WipeMemory(secret, 48);
  delete[] secret;
  ASSERT_TRUE(watch.Freed());
  EXPECT_TRUE(watch.AllZero());
}

TEST(SecureStringTest, HeapStorageIsZeroedWhenFreed) {
  auto* text = new SecureString(200, 's');
  FreedBlockWatch watch(text->data(), text->capacity() + 1);
  delete text;
  ASSERT_TRUE(watch.Freed());
  EXPECT_TRUE(watch.AllZero());
}

TEST(SecureStringTest, OldStorageIsZeroedWhenTheStringGrows) {
  SecureString text(100, 'p');
  FreedBlockWatch watch(text.data(), text.capacity() + 1);
  text.append(1000, 'q');
  ASSERT_TRUE(watch.Freed());
  EXPECT_TRUE(watch.AllZero());
  EXPECT_EQ(text.size(), 1100u);
  EXPECT_EQ(text[99], 'p');
  EXPECT_EQ(text[100], 'q');
}

TEST(SecureStringTest, ShortTextInsideTheObjectIsZeroedOnDestruction) {
  struct Cases {
    std::size_t length;
  } const cases[] = {{0}, {1}, {7}, {15}, {40}};
  for (const auto& c : cases) {
    alignas(SecureString) unsigned char storage[sizeof(SecureString)];
    auto* text = new (storage) SecureString(c.length, 'x');
    // A text that outgrew the small buffer leaves old bytes there too.
    text->append("12345");
    text->~SecureString();
    const std::string image = ImageOfDestroyedString(storage);
    EXPECT_EQ(image.find('x'), std::string::npos) << "length " << c.length;
    EXPECT_EQ(image.find("12345"), std::string::npos) << "length " << c.length;
  }
}

// A string moved from is back in its small buffer, which may still hold what
// it held before it grew: its end zeroes that too.
TEST(SecureStringTest, AStringMovedFromLeavesNothingInsideTheObject) {
  alignas(SecureString) unsigned char storage[sizeof(SecureString)];
  auto* text = new (storage) SecureString("0123456789ab");
  // Of a length the compiler does not see, so that it does not take the
  // moved string for one still in its small buffer.
  const volatile std::size_t grown = 40;
  text->append(grown, 'y');
  SecureString taken = std::move(*text);
  text->~SecureString();
  const std::string image = ImageOfDestroyedString(storage);
  EXPECT_EQ(image.find("89ab"), std::string::npos);
  EXPECT_EQ(image.find('y'), std::string::npos);
  EXPECT_EQ(std::string(taken.data(), taken.size()), "0123456789ab" + std::string(40, 'y'));
}

TEST(SecureStringTest, BehavesAsAStringAndConvertsFromStandardResults) {
  SecureString key("secret-key");
  SecureString copy = key;
  SecureString part = key.substr(0, 6);
  SecureString joined = part + SecureString("!");
  EXPECT_EQ(copy, key);
  EXPECT_EQ(part, "secret");
  EXPECT_EQ(joined, "secret!");
  SecureString moved = std::move(copy);
  EXPECT_EQ(moved, "secret-key");
  moved.Wipe();
  EXPECT_TRUE(moved.empty());
  moved = "again";
  EXPECT_EQ(moved, "again");
}

TEST(SecretTakingTest, ThePlainStringsBytesAreZeroedOnceTaken) {
  for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{300}}) {
    std::string plain(length, 'k');
    const char* bytes = plain.data();
    const SecureString taken = TakeSecret(std::move(plain));
    EXPECT_EQ(taken, SecureString(length, 'k')) << length;
    // The plain string keeps its storage, every byte of it zero.
    EXPECT_EQ(std::string(bytes, length), std::string(length, '\0')) << length;
  }
}

}  // namespace

// The hub for tests in this process, for the conflict tests, which reach it
// with TestHub::HubClient. Kept apart from the tests' own headers: the hub's
// headers bring the file-locking records, whose entry type shares its name
// with the file-system entry record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

namespace TestHub {
class Hub;
}

namespace ConflictTest {

class InProcessHub {
 public:
  /// Serves `kelsum` from a state directory at `state`.
  InProcessHub(const boost::filesystem::path& state, const std::string& kelsum);
  ~InProcessHub();
  InProcessHub(const InProcessHub&) = delete;
  InProcessHub& operator=(const InProcessHub&) = delete;

  uint16_t Port() const;
  std::string CaPem() const;

 private:
  std::unique_ptr<TestHub::Hub> hub_;
};

}  // namespace ConflictTest

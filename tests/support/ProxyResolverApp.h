// The resolver app of a test: a real script at <dir>/ProxyResolver/
// ProxyResolver that answers the PAC-style text the test gave it and counts
// its runs, and the display the resolver needs before it runs any app.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Common/Proxy/ProxyResolver.h"
#include "TempDir.h"

class ResolverApp {
 public:
  explicit ResolverApp(const std::string& answer) {
    const std::filesystem::path dir(directory_.Path().string());
    std::filesystem::create_directories(dir / "ProxyResolver");
    const std::filesystem::path script = dir / "ProxyResolver" / "ProxyResolver";
    std::ofstream(dir / "answer") << answer;
    std::ofstream(script) << "#!/bin/sh\necho run >> '" << (dir / "runs").string() << "'\ncat '"
                          << (dir / "answer").string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  /// The resolver "webservice" over the app.
  std::unique_ptr<ProxyResolverBase> Make() const {
    return std::make_unique<ProxyResolver>("webservice", "",
                                           (std::filesystem::path(directory_.Path().string()) / "program").string());
  }
  size_t Runs() const {
    std::ifstream in(directory_.File("runs"));
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      ++count;
    }
    return count;
  }

 private:
  TempDir directory_;
};

/// The resolver app runs only with a display named; this names one while it
/// lives.
class DisplaySet {
 public:
  DisplaySet() {
    if (const char* old = std::getenv("DISPLAY")) {
      saved_ = old;
    }
    setenv("DISPLAY", ":99", 1);
  }
  ~DisplaySet() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  DisplaySet(const DisplaySet&) = delete;
  DisplaySet& operator=(const DisplaySet&) = delete;

 private:
  std::optional<std::string> saved_;
};

// XDG_STATE_HOME pointed at a folder of the test's for the life of the object (the run store,
// the identity journal and the window's log go there), and set back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qz::test {

class StateHome {
  public:
    explicit StateHome(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("XDG_STATE_HOME")) saved_ = old;
        ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    }
    ~StateHome() {
        if (saved_) {
            ::setenv("XDG_STATE_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;

  private:
    std::optional<std::string> saved_;
};

}  // namespace qz::test

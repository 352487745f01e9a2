#pragma once
// The desktop portal stand-in (tests/support/portal_double.py) on a rig's session bus: it
// speaks the portal's global-shortcuts and remote-desktop interfaces and prints every call it
// gets, which a test reads back here; it emits the shortcut signals when told to.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_rig.hpp"

namespace quorix_test {

class PortalDouble {
 public:
  struct Options {
    std::vector<std::string> args;  // portal_double.py options ("--short-signals", "--keys", "xdotool")
  };
  // Started on the bus of `env` (a rig's client environment); throws when it does not own its
  // name within a few seconds.
  PortalDouble(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
               Options options = {});
  ~PortalDouble();

  // The next printed line for which `accept` holds, read within `limit` (lines passed over
  // stay in seen()).
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& accept,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next call of `method` ("BindShortcuts").
  std::optional<nlohmann::json> wait_call(const std::string& method,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every line printed so far (and read by a wait).
  const std::vector<nlohmann::json>& seen() const { return seen_; }
  // How many lines seen so far satisfy `accept`.
  std::size_t count(const std::function<bool(const nlohmann::json&)>& accept) const;
  // {"activate": id} or {"deactivate": id}; returns once the double says it emitted the signal.
  bool signal(const std::string& id, bool activated);

  static std::filesystem::path script();

 private:
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds limit);

  std::unique_ptr<RigProcess> process_;
  std::string pending_;
  std::vector<nlohmann::json> seen_;
  std::size_t read_ = 0;  // lines of seen_ a wait already passed
};

}  // namespace quorix_test

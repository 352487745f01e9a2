#pragma once
// One-time codes that open a window's page without the bridge token in any process argument.
// The browser is started at "/?label=<window>&code=<C>"; the first request with that code
// within its time limit is redirected to the page address with the token, and the code is
// spent. Command lines are readable by every user of the machine, a redirect is not.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_server.hpp"

namespace quorix_app::bridge {

class LoginCodes {
 public:
  static constexpr std::chrono::seconds kLifetime{60};
  // Codes not yet used; older ones give way to a new one beyond this.
  static constexpr std::size_t kMaxOutstanding = 16;

  // A fresh random code for the page of `label`.
  std::string issue(std::string_view label);
  // The label the code was issued for, when it is known, unused and in time; spends it.
  std::optional<std::string> redeem(std::string_view code, std::string_view label);

 private:
  struct Entry {
    std::string label;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> codes_;
};

// The answer to a page request that carries "code=": a redirect to
// "/?label=<label>&token=<token>" for a valid code, 403 otherwise. Nullopt for requests
// without a code (served as before).
std::optional<quorix_core::net::ServerResponse> answer_login_code(
    LoginCodes& codes, const quorix_core::net::ServerRequest& request, std::string_view token);

}  // namespace quorix_app::bridge

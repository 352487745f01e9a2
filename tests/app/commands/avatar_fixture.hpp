#pragma once
// The commands over a real engine with a service configuration whose dialog endpoint is a
// loopback fake (the dialog service's HTTP side), an application handle recording events, and
// helpers for the avatar cache folder.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/commands/account_state.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/recorded_events.hpp"

namespace quorix_test {

class AvatarFixture : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    state_.account = &account_;
    app_handle_.state = &state_;
    app_handle_.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      // Through the text, so that numbers keep the form the page would receive.
      events_.record(event, nlohmann::json::parse(payload.dump()));
      std::lock_guard lock(texts_mutex_);
      event_texts_.push_back(std::string(event) + " " + payload.dump());
    };
    app_ = &app_handle_;
  }

  // A service configuration whose dialog section points at the fake, with these parameters.
  void set_dialog(nlohmann::ordered_json extra_params) {
    quorix_core::account::RemoteServiceConfig config;
    config.dialog = quorix_core::account::RemoteProviderConfig{
        "dialog", "ws://127.0.0.1:" + std::to_string(dialog_.port()) + "/ws/chat?codec=opus", "key", "m",
        std::move(extra_params)};
    account_.remote.set_current(config);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(dialog_.port()); }

  std::filesystem::path cache() const { return data_dir() / "cache" / "avatar"; }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : dialog_.requests()) n += r.method == method && r.path == path;
    return n;
  }
  static FakeRoute body(std::string text, int status = 200) {
    FakeRoute r;
    r.status = status;
    r.body = std::move(text);
    return r;
  }
  std::vector<std::string> event_texts() {
    std::lock_guard lock(texts_mutex_);
    return event_texts_;
  }

  FakeHttpServer dialog_;
  quorix_app::commands::AccountState account_;
  quorix_app::AppHandle app_handle_;
  RecordedEvents events_;
  std::mutex texts_mutex_;
  std::vector<std::string> event_texts_;
};

}  // namespace quorix_test

// The fuzz build compiles only the parsers' sources. A few of them sit in files beside code that
// acts on the application (windows, device links, events), which no fuzz target runs; these
// definitions let the fuzzers link without that code and stop the run loudly if one is reached.
#include <cstdio>
#include <cstdlib>

#include "app/commands/account_state.hpp"
#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/framework/app_events.hpp"
#include "app/framework/event_listeners.hpp"
#include "app/framework/windows.hpp"

namespace {

[[noreturn]] void unreached(const char* what) {
  std::fprintf(stderr, "fuzz build: %s is not part of the fuzz build\n", what);
  std::abort();
}

}  // namespace

namespace quorix_app {

void windows::bring_hub_forward(const AppHandle&) { unreached("windows::bring_hub_forward"); }
const AppHandle* plugins::tamiro::hid::app_handle() { unreached("tamiro::hid::app_handle"); }
void plugins::tamiro::hid::emit_quietly(const AppHandle&, std::string_view, const nlohmann::ordered_json&) {
  unreached("tamiro::hid::emit_quietly");
}
void plugins::tamiro::audio::forward_pcm(std::span<const std::uint8_t>) {
  unreached("tamiro::audio::forward_pcm");
}
bool commands::handle_oauth_deep_link(AccountState&, std::string_view) {
  unreached("commands::handle_oauth_deep_link");
}
void app_events::notify(std::string_view, const nlohmann::json&) { unreached("app_events::notify"); }
void EventListeners::dispatch(std::string_view, const nlohmann::json&) const {
  unreached("EventListeners::dispatch");
}

}  // namespace quorix_app

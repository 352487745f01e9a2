// The desktop portal's global shortcuts: one session per process, its shortcuts bound with the
// user's keys as the preferred triggers, and its Activated / Deactivated signals reported as
// the shortcut going down and up.
#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "app/platform/linux/portal/bus.hpp"
#include "app/platform/portal.hpp"

namespace quorix_app::platform {
namespace {

constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

struct SessionState {
  std::mutex mutex;
  std::string session;
  PortalShortcutSignal on_signal;
};

class PortalShortcuts final : public GlobalShortcutsPortal {
 public:
  PortalShortcuts(std::shared_ptr<portal::Bus> bus, std::shared_ptr<SessionState> state,
                  std::chrono::milliseconds limit)
      : bus_(std::move(bus)), state_(std::move(state)), limit_(limit) {}

  ~PortalShortcuts() override {
    (void)bus_->call(
        session(), "org.freedesktop.portal.Session", "Close", [](sd_bus_message*) { return 0; },
        std::chrono::milliseconds(1000));
  }

  std::expected<void, std::string> bind(const std::vector<PortalShortcut>& shortcuts) override {
    const std::string token = bus_->token();
    const std::string path = session();
    auto done = bus_->request(
        kGlobalShortcuts, "BindShortcuts", token,
        [&](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "o", path.c_str());
          if (r < 0) return r;
          if ((r = sd_bus_message_open_container(m, 'a', "(sa{sv})")) < 0) return r;
          for (const auto& shortcut : shortcuts) {
            if ((r = sd_bus_message_open_container(m, 'r', "sa{sv}")) < 0) return r;
            if ((r = sd_bus_message_append(m, "s", shortcut.id.c_str())) < 0) return r;
            r = portal::append_options(m, [&](sd_bus_message* o) {
              int e = portal::append_entry(o, "description", shortcut.description);
              if (e >= 0 && !shortcut.preferred_trigger.empty())
                e = portal::append_entry(o, "preferred_trigger", shortcut.preferred_trigger);
              return e;
            });
            if (r < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
          }
          if ((r = sd_bus_message_close_container(m)) < 0) return r;
          if ((r = sd_bus_message_append(m, "s", "")) < 0) return r;
          return portal::append_options(
              m, [&](sd_bus_message* o) { return portal::append_entry(o, "handle_token", token); });
        },
        limit_);
    if (!done) return std::unexpected(done.error());
    return {};
  }

 private:
  std::string session() {
    std::lock_guard lock(state_->mutex);
    return state_->session;
  }

  std::shared_ptr<portal::Bus> bus_;
  std::shared_ptr<SessionState> state_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcutsPortal>, std::string> open_global_shortcuts(
    PortalShortcutSignal on_signal, std::chrono::milliseconds limit) {
  auto bus = portal::Bus::open();
  if (!bus) return std::unexpected(bus.error());
  auto state = std::make_shared<SessionState>();
  state->on_signal = std::move(on_signal);
  for (const bool activated : {true, false}) {
    // Older portals send the signals without their trailing options: only the first three
    // arguments are read.
    auto watched = (*bus)->on_signal(kGlobalShortcuts, activated ? "Activated" : "Deactivated",
                                     [state, activated](sd_bus_message* m) {
                                       const char* session = nullptr;
                                       const char* id = nullptr;
                                       std::uint64_t timestamp = 0;
                                       if (sd_bus_message_read(m, "ost", &session, &id, &timestamp) < 0)
                                         return;
                                       PortalShortcutSignal call;
                                       {
                                         std::lock_guard lock(state->mutex);
                                         if (state->session.empty() || state->session != session) return;
                                         call = state->on_signal;
                                       }
                                       if (call) call(id, activated);
                                     });
    if (!watched) return std::unexpected(watched.error());
  }
  const std::string token = (*bus)->token();
  const std::string session_token = (*bus)->token();
  auto created = (*bus)->request(
      kGlobalShortcuts, "CreateSession", token,
      [&](sd_bus_message* m) {
        return portal::append_options(m, [&](sd_bus_message* o) {
          int r = portal::append_entry(o, "handle_token", token);
          if (r >= 0) r = portal::append_entry(o, "session_handle_token", session_token);
          return r;
        });
      },
      limit);
  if (!created) return std::unexpected(created.error());
  auto handle = created->text.find("session_handle");
  if (handle == created->text.end() || handle->second.empty())
    return std::unexpected("the desktop portal made a shortcut session without naming it");
  {
    std::lock_guard lock(state->mutex);
    state->session = handle->second;
  }
  return std::make_unique<PortalShortcuts>(std::move(*bus), std::move(state), limit);
}

std::expected<std::string, std::string> portal_trigger(const std::vector<std::string>& keys) {
  struct Modifier {
    const char* name;
    const char* modifier;
    const char* keysym;  // the key itself, when it is the shortcut's last modifier and no key follows
  };
  static constexpr Modifier kModifiers[] = {
      {"left_control", "CTRL", "Control_L"}, {"right_control", "CTRL", "Control_R"},
      {"left_option", "ALT", "Alt_L"},       {"right_option", "ALT", "Alt_R"},
      {"left_shift", "SHIFT", "Shift_L"},    {"right_shift", "SHIFT", "Shift_R"},
      {"left_command", "LOGO", "Super_L"},   {"right_command", "LOGO", "Super_R"},
  };
  if (keys.empty()) return std::unexpected("the shortcut has no keys");
  std::vector<const Modifier*> held;
  std::string key;
  for (auto name : keys) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "fn")
      return std::unexpected(
          "the desktop's shortcut portal cannot bind fn: the keyboard does not report the fn key to the "
          "desktop");
    if (name == "mouse_back" || name == "mouse_forward")
      return std::unexpected(
          "the desktop's shortcut portal cannot bind mouse buttons: it binds keyboard keys only");
    if (name == "space") {
      key = "space";
      continue;
    }
    auto found = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                              [&](const Modifier& m) { return name == m.name; });
    if (found == std::end(kModifiers))
      return std::unexpected(fmt::format("the desktop's shortcut portal cannot bind {}", name));
    held.push_back(&*found);
  }
  // Modifiers alone: the last of them is the key, the others hold it.
  if (key.empty()) {
    key = held.back()->keysym;
    held.pop_back();
  }
  static constexpr const char* kOrder[] = {"CTRL", "ALT", "SHIFT", "LOGO"};
  std::string trigger;
  for (const char* m : kOrder)
    if (std::any_of(held.begin(), held.end(),
                    [&](const Modifier* h) { return std::string_view(h->modifier) == m; }))
      trigger += std::string(m) + "+";
  return trigger + key;
}

}  // namespace quorix_app::platform

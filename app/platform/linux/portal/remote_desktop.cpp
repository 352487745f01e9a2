// The desktop portal's remote-desktop keyboard: the chords a session without a virtual
// keyboard lets no client post itself. The session starts at the first chord, with the saved
// restore token when there is one, so the desktop asks the user only once.
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "app/platform/linux/portal/bus.hpp"
#include "app/platform/portal.hpp"
#include "core/config/config.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"

// libX11: the keysym of a keysym name ("Control_L", "v"), 0 when the name is unknown.
extern "C" unsigned long XStringToKeysym(const char* name);

namespace quorix_app::platform {
namespace {

namespace log = quorix_core::runtime::log;
constexpr const char* kLog = "platform";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
// Kept until the user revokes it, not only while this process runs.
constexpr std::uint32_t kPersistUntilRevoked = 2;

class PortalKeyboard final : public Keyboard {
 public:
  PortalKeyboard(std::filesystem::path token_file, std::chrono::milliseconds limit)
      : token_file_(std::move(token_file)), limit_(limit) {}

  ~PortalKeyboard() override { close_session(); }

  std::expected<std::unique_ptr<KeyListener>, std::string> listen(KeyCallback) override {
    return std::unexpected("this session shows applications no global keys");
  }
  std::expected<std::unique_ptr<ShortcutGrab>, std::string> grab(const std::vector<std::string>&) override {
    return std::unexpected("this session lets applications take no shortcut; the desktop binds them");
  }
  bool release_active_grab() override { return false; }

  std::expected<void, std::string> post_chord(const std::vector<std::string>& keysyms) override {
    std::lock_guard lock(mutex_);
    if (keysyms.empty()) {
      // Whether keys may be posted, without asking the user now.
      if (!session_.empty() || !saved_token().empty()) return {};
      return std::unexpected("the desktop has not let Quorix post keys yet: it asks at the first paste");
    }
    std::vector<std::int32_t> codes;
    for (const auto& name : keysyms) {
      const unsigned long code = XStringToKeysym(name.c_str());
      if (code == 0) return std::unexpected(fmt::format("unknown key name {}", name));
      codes.push_back(static_cast<std::int32_t>(code));
    }
    if (session_.empty())
      if (auto started = start(); !started) return started;
    std::size_t pressed = 0;
    std::string failure;
    for (; pressed < codes.size(); ++pressed)
      if (auto sent = notify(codes[pressed], true); !sent) {
        failure = sent.error();
        break;
      }
    while (pressed > 0) (void)notify(codes[--pressed], false);
    if (!failure.empty()) {
      // A session the desktop ended (or the user revoked) is started anew at the next chord.
      close_session();
      return std::unexpected("the desktop refused the keys: " + failure);
    }
    return {};
  }

 private:
  std::string saved_token() const {
    std::ifstream in(token_file_);
    std::string token;
    std::getline(in, token);
    return token;
  }

  std::expected<void, std::string> notify(std::int32_t keysym, bool down) {
    return bus_->call(
        portal::kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym",
        [&](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "o", session_.c_str());
          if (r >= 0) r = portal::append_options(m, [](sd_bus_message*) { return 0; });
          if (r >= 0) r = sd_bus_message_append(m, "iu", keysym, down ? 1u : 0u);
          return r;
        },
        limit_);
  }

  std::expected<void, std::string> start() {
    auto bus = portal::Bus::open();
    if (!bus) return std::unexpected(bus.error());
    bus_ = *bus;
    const std::string create_token = bus_->token(), session_token = bus_->token();
    auto created = bus_->request(
        kRemoteDesktop, "CreateSession", create_token,
        [&](sd_bus_message* m) {
          return portal::append_options(m, [&](sd_bus_message* o) {
            int r = portal::append_entry(o, "handle_token", create_token);
            if (r >= 0) r = portal::append_entry(o, "session_handle_token", session_token);
            return r;
          });
        },
        limit_);
    if (!created) return fail(created.error());
    const std::string session = created->text["session_handle"];
    if (session.empty()) return fail("the desktop portal made a remote-desktop session without naming it");
    const std::string restore = saved_token();
    const std::string select_token = bus_->token();
    auto selected = bus_->request(
        kRemoteDesktop, "SelectDevices", select_token,
        [&](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "o", session.c_str());
          if (r < 0) return r;
          return portal::append_options(m, [&](sd_bus_message* o) {
            int e = portal::append_entry(o, "handle_token", select_token);
            if (e >= 0) e = portal::append_entry(o, "types", kKeyboardDevice);
            if (e >= 0) e = portal::append_entry(o, "persist_mode", kPersistUntilRevoked);
            if (e >= 0 && !restore.empty()) e = portal::append_entry(o, "restore_token", restore);
            return e;
          });
        },
        limit_);
    if (!selected) return fail(selected.error(), session);
    const std::string start_token = bus_->token();
    auto started = bus_->request(
        kRemoteDesktop, "Start", start_token,
        [&](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "os", session.c_str(), "");
          if (r < 0) return r;
          return portal::append_options(
              m, [&](sd_bus_message* o) { return portal::append_entry(o, "handle_token", start_token); });
        },
        limit_);
    if (!started) return fail(started.error(), session);
    if (auto devices = started->number.find("devices");
        devices != started->number.end() && (devices->second & kKeyboardDevice) == 0)
      return fail("the desktop granted no keyboard", session);
    session_ = session;
    if (auto token = started->text.find("restore_token");
        token != started->text.end() && !token->second.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(token_file_.parent_path(), ec);
      // Owner-only: whoever holds it may post keys into the user's windows without asking.
      if (auto saved =
              quorix_core::runtime::write_file_atomic(token_file_, token->second + "\n", {.mode = 0600});
          !saved)
        log::warn(kLog, "[portal] the remote-desktop restore token could not be kept: {}",
                  saved.error().message());
    }
    log::info(kLog, "[portal] remote-desktop keyboard session started{}",
              restore.empty() ? "" : " (restored)");
    return {};
  }

  std::expected<void, std::string> fail(const std::string& why, const std::string& session = {}) {
    if (!session.empty())
      (void)bus_->call(
          session, "org.freedesktop.portal.Session", "Close", [](sd_bus_message*) { return 0; },
          std::chrono::milliseconds(1000));
    bus_.reset();
    return std::unexpected(why);
  }

  void close_session() {
    if (bus_ && !session_.empty())
      (void)bus_->call(
          session_, "org.freedesktop.portal.Session", "Close", [](sd_bus_message*) { return 0; },
          std::chrono::milliseconds(1000));
    session_.clear();
    bus_.reset();
  }

  std::filesystem::path token_file_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::shared_ptr<portal::Bus> bus_;
  std::string session_;
};

}  // namespace

std::shared_ptr<Keyboard> make_portal_keyboard(std::filesystem::path token_file,
                                               std::chrono::milliseconds limit) {
  return std::make_shared<PortalKeyboard>(std::move(token_file), limit);
}

std::shared_ptr<Keyboard> process_portal_keyboard() {
  static const auto keyboard =
      make_portal_keyboard(quorix_core::config::config_dir() / "remote-desktop-token");
  return keyboard;
}

}  // namespace quorix_app::platform

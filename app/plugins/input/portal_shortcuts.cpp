#include "app/plugins/input/portal_shortcuts.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/platform/portal.hpp"
#include "app/platform/session.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::plugins::input {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kLog = "quorix_app::plugins::input::portal_shortcuts";

constexpr const char* kDictationId = "dictation";
constexpr const char* kTranslationId = "translation";

struct Source {
  std::mutex mutex;
  std::condition_variable wanted;
  std::uint64_t requested = 0;  // binds asked for
  bool started = false;
  bool active = false;
  std::vector<std::string> problems;
  std::vector<std::string> dictate, translate;  // the lists to bind
  std::unique_ptr<platform::GlobalShortcutsPortal> portal;
};

Source& source() {
  static Source* s = new Source;  // lives as long as its thread, which never ends
  return *s;
}

// The shortcuts of the settings the portal can bind, and why each other one is left out.
std::vector<platform::PortalShortcut> wanted_shortcuts(const std::vector<std::string>& dictate,
                                                       const std::vector<std::string>& translate,
                                                       std::vector<std::string>& problems) {
  std::vector<platform::PortalShortcut> out;
  const auto add = [&](const char* id, const char* description, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    auto trigger = platform::portal_trigger(keys);
    if (!trigger) {
      problems.push_back(fmt::format("{}: {}", id, trigger.error()));
      log::warn(kLog, "[hotkey] the {} shortcut is not bound: {}", id, trigger.error());
      return;
    }
    out.push_back({id, description, *trigger});
  };
  add(kDictationId, "Quorix dictation: hold or press to speak", dictate);
  add(kTranslationId, "Quorix translation: hold or press to speak and translate", translate);
  return out;
}

void on_signal(const std::string& id, bool activated) {
  if (id == kDictationId) press_configured_shortcut(ShortcutSlot::Dictation, activated);
  if (id == kTranslationId) press_configured_shortcut(ShortcutSlot::Translation, activated);
}

void run() {
  auto& s = source();
  auto opened = platform::open_global_shortcuts(on_signal);
  std::unique_lock lock(s.mutex);
  if (!opened) {
    log::warn(kLog, "[hotkey] the desktop's shortcut portal gave no session: {}", opened.error());
    s.problems = {opened.error()};
    return;
  }
  s.portal = std::move(*opened);
  s.active = true;
  log::info(kLog, "[hotkey] shortcuts come from the desktop's shortcut portal");
  std::uint64_t done = 0;
  for (;;) {
    s.wanted.wait(lock, [&] { return s.requested != done; });
    done = s.requested;
    const auto dictate = s.dictate, translate = s.translate;
    lock.unlock();
    std::vector<std::string> problems;
    auto shortcuts = wanted_shortcuts(dictate, translate, problems);
    auto bound = s.portal->bind(shortcuts);
    if (!bound) {
      log::warn(kLog, "[hotkey] binding the shortcuts failed: {}", bound.error());
      problems.push_back(bound.error());
    } else {
      log::info(kLog, "[hotkey] {} shortcut(s) bound through the desktop's shortcut portal",
                shortcuts.size());
    }
    lock.lock();
    s.problems = std::move(problems);
  }
}

}  // namespace

void start_portal_shortcuts() {
  const auto& abilities = platform::current_session().abilities;
  if (abilities.key_listen || !abilities.global_shortcuts_portal) return;
  auto& s = source();
  {
    std::lock_guard lock(s.mutex);
    if (s.started) return;
    s.started = true;
    const auto lists = current_shortcuts();
    s.dictate = lists.dictate;
    s.translate = lists.translate;
    ++s.requested;
  }
  std::thread(run).detach();
}

bool portal_shortcuts_active() {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  return s.active;
}

void rebind_portal_shortcuts(std::vector<std::string> dictate, std::vector<std::string> translate) {
  auto& s = source();
  {
    std::lock_guard lock(s.mutex);
    if (!s.started) return;
    s.dictate = std::move(dictate);
    s.translate = std::move(translate);
    ++s.requested;
  }
  s.wanted.notify_all();
}

std::vector<std::string> portal_shortcut_problems() {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  return s.problems;
}

}  // namespace quorix_app::plugins::input

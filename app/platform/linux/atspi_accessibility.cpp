// The accessibility bus through libatspi. libatspi is not thread-safe and expects a GLib main
// loop to deliver its bus traffic, so one thread runs that loop and does every call; callers
// hand it their request and wait a bounded time. Each bus call has its own time limit too.
#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app/platform/accessibility.hpp"
#include "core/text/bytes.hpp"

namespace quorix_app::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kAccessibilityCallLimit = 8s;  // a whole request, from the caller's side
constexpr int kBusCallMs = 2000;              // one bus call
constexpr auto kSearchLimit = 3000ms;         // finding the focused element
constexpr auto kTreeWalkLimit = 2s;           // gathering text below the field
constexpr int kSearchNodeLimit = 20000;
constexpr auto kReadTrust = 30ms;  // see focused_text

struct Unref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;
using Accessible = Ref<AtspiAccessible>;

// Takes a gchar* result (and drops a GError) into a std::string.
std::string take(gchar* text, GError* error) {
  if (error) g_error_free(error);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string name_of(AtspiAccessible* a) {
  GError* error = nullptr;
  return take(atspi_accessible_get_name(a, &error), error);
}

AtspiRole role_of(AtspiAccessible* a) {
  GError* error = nullptr;
  AtspiRole role = atspi_accessible_get_role(a, &error);
  if (error) {
    g_error_free(error);
    return ATSPI_ROLE_INVALID;
  }
  return role;
}

using States = Ref<AtspiStateSet>;

// The element's states, read afresh: one bus call.
States states_of(AtspiAccessible* a) { return States(atspi_accessible_get_state_set(a)); }

bool contains(const States& states, AtspiStateType state) {
  return states && atspi_state_set_contains(states.get(), state);
}

bool has_state(AtspiAccessible* a, AtspiStateType state) { return contains(states_of(a), state); }

Accessible child_at(AtspiAccessible* a, int index) {
  GError* error = nullptr;
  Accessible child(atspi_accessible_get_child_at_index(a, index, &error));
  if (error) g_error_free(error);
  return child;
}

int child_count(AtspiAccessible* a) {
  GError* error = nullptr;
  int n = atspi_accessible_get_child_count(a, &error);
  if (error) {
    g_error_free(error);
    return 0;
  }
  return n;
}

Accessible parent_of(AtspiAccessible* a) {
  GError* error = nullptr;
  Accessible parent(atspi_accessible_get_parent(a, &error));
  if (error) g_error_free(error);
  return parent;
}

std::optional<std::string> whole_text(AtspiAccessible* a) {
  Ref<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return std::nullopt;
  GError* error = nullptr;
  gchar* all = atspi_text_get_text(text.get(), 0, -1, &error);
  if (error) {
    g_error_free(error);
    g_free(all);
    return std::nullopt;
  }
  return take(all, nullptr);
}

// Its text, else its name.
std::string text_or_name(AtspiAccessible* a) {
  auto text = whole_text(a);
  if (text && !text->empty()) return *text;
  return name_of(a);
}

Accessible share(AtspiAccessible* a) { return Accessible(static_cast<AtspiAccessible*>(g_object_ref(a))); }

// The focused element with the states it was found by, so that nobody asks for them again.
struct Focused {
  Accessible element;
  States states;
  explicit operator bool() const { return element != nullptr; }
};

// Depth-first search for the focused element below `a`.
Focused find_focused(AtspiAccessible* a, int depth, Clock::time_point deadline, int& visited) {
  if (depth > 40 || ++visited > kSearchNodeLimit || Clock::now() > deadline) return {};
  if (States states = states_of(a); contains(states, ATSPI_STATE_FOCUSED))
    return {share(a), std::move(states)};
  int n = child_count(a);
  for (int i = 0; i < n; ++i) {
    Accessible child = child_at(a, i);
    if (!child) continue;
    if (auto found = find_focused(child.get(), depth + 1, deadline, visited)) return found;
  }
  return {};
}

constexpr std::size_t kWalkBytes = 10000;

// The start element's own name is its label, not its content: only its descendants count.
void gather_text(AtspiAccessible* a, int level, std::string& out, Clock::time_point deadline) {
  if (level > 5 || out.size() >= kWalkBytes || Clock::now() > deadline) return;
  if (level > 0) {
    // An empty text field has no content of its own, whatever its name says.
    auto text = whole_text(a);
    std::string own = text ? *text : name_of(a);
    if (!own.empty()) {
      append_walk_text(out, own);
      return;
    }
  }
  int n = child_count(a);
  for (int i = 0; i < n && out.size() < kWalkBytes && Clock::now() <= deadline; ++i)
    if (auto child = child_at(a, i)) gather_text(child.get(), level + 1, out, deadline);
}

// The first web document among the descendants of `a`, children in order, depth first.
Accessible find_document(AtspiAccessible* a, int depth) {
  if (depth > 3) return nullptr;
  int n = child_count(a);
  for (int i = 0; i < n; ++i) {
    Accessible child = child_at(a, i);
    if (!child) continue;
    if (role_of(child.get()) == ATSPI_ROLE_DOCUMENT_WEB) return child;
    if (auto found = find_document(child.get(), depth + 1)) return found;
  }
  return nullptr;
}

// The first menu bar among the descendants of `a`; menu bars sit near the top of a window.
Accessible find_menu_bar(AtspiAccessible* a, int depth) {
  if (depth > 6) return nullptr;
  int n = child_count(a);
  for (int i = 0; i < n; ++i) {
    Accessible child = child_at(a, i);
    if (!child) continue;
    if (role_of(child.get()) == ATSPI_ROLE_MENU_BAR) return child;
    if (auto found = find_menu_bar(child.get(), depth + 1)) return found;
  }
  return nullptr;
}

// The element's rectangle on the screen; zeros where it cannot be read.
template <class Entry>
void screen_extents(AtspiAccessible* a, Entry& entry) {
  Ref<AtspiComponent> component{atspi_accessible_get_component_iface(a)};
  if (!component) return;
  GError* error = nullptr;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
  if (error) g_error_free(error);
  if (!rect) return;
  entry.x = rect->x;
  entry.y = rect->y;
  entry.width = rect->width;
  entry.height = rect->height;
  g_free(rect);
}

// A panel or dock: the toolkit marks its top-level window with the window type "dock", the
// type the window manager keeps at the screen's edge.
bool is_dock_window(AtspiAccessible* a) {
  GError* error = nullptr;
  GHashTable* attributes = atspi_accessible_get_attributes(a, &error);
  if (error) g_error_free(error);
  if (!attributes) return false;
  const auto* type = static_cast<const char*>(g_hash_table_lookup(attributes, "window-type"));
  const bool dock = type && std::string_view(type) == "dock";
  g_hash_table_unref(attributes);
  return dock;
}

// What a user clicks on a panel, or what parts its groups; an item's own children (a menu's
// entries, a button's label) are not items of the panel.
bool is_dock_item_role(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

constexpr int kDockNodeLimit = 2000;

// The panel's items below `a`, depth first, in the order the toolkit lists them.
void collect_dock_items(AtspiAccessible* a, int depth, Clock::time_point deadline, int& visited,
                        std::vector<DockEntry>& out) {
  if (depth > 8) return;
  const int n = child_count(a);
  for (int i = 0; i < n && ++visited <= kDockNodeLimit && Clock::now() <= deadline; ++i) {
    Accessible child = child_at(a, i);
    if (!child) continue;
    const AtspiRole role = role_of(child.get());
    if (!is_dock_item_role(role)) {
      collect_dock_items(child.get(), depth + 1, deadline, visited, out);
      continue;
    }
    DockEntry entry;
    entry.name = name_of(child.get());
    GError* error = nullptr;
    entry.description = take(atspi_accessible_get_description(child.get(), &error), error);
    error = nullptr;
    entry.role = take(atspi_accessible_get_role_name(child.get(), &error), error);
    screen_extents(child.get(), entry);
    out.push_back(std::move(entry));
  }
}

class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility() = default;
  ~AtspiAccessibility() override = default;

  std::expected<std::optional<FocusedField>, std::string> focused_field(std::optional<int> pid) override {
    return call<std::optional<FocusedField>>(
        [pid]() -> std::expected<std::optional<FocusedField>, std::string> {
          auto focused = focused_element(pid);
          if (!focused) return std::unexpected(focused.error());
          if (!*focused) return std::optional<FocusedField>{};
          return std::optional<FocusedField>(describe(*focused));
        });
  }

  std::expected<FieldWrite, std::string> insert_text(const std::string& text,
                                                     std::optional<int> pid) override {
    return call<FieldWrite>([text, pid]() -> std::expected<FieldWrite, std::string> {
      auto focused = focused_element(pid);
      if (!focused) return std::unexpected(focused.error());
      if (!*focused) return FieldWrite::NoField;
      AtspiAccessible* a = focused->element.get();
      if (!contains(focused->states, ATSPI_STATE_EDITABLE))
        return Ref<AtspiText>(atspi_accessible_get_text_iface(a)) ? FieldWrite::Refused : FieldWrite::NoField;
      return write(a, text) ? FieldWrite::Written : FieldWrite::Refused;
    });
  }

  std::expected<std::optional<std::string>, std::string> focused_text(std::optional<int> pid) override {
    return call<std::optional<std::string>>(
        [pid]() -> std::expected<std::optional<std::string>, std::string> {
          // A read right after a write or another read (a paste watched until its text shows)
          // takes the element seen focused a moment ago: two bus calls fewer each time.
          auto focused = focused_element(pid, kReadTrust);
          if (!focused) return std::unexpected(focused.error());
          AtspiAccessible* a = focused->element.get();
          if (!a || !contains(focused->states, ATSPI_STATE_EDITABLE) ||
              role_of(a) == ATSPI_ROLE_PASSWORD_TEXT)
            return std::optional<std::string>{};
          return whole_text(a);
        });
  }

  std::expected<std::optional<WebPage>, std::string> web_page(int pid) override {
    return call<std::optional<WebPage>>([pid]() -> std::expected<std::optional<WebPage>, std::string> {
      auto window = active_window(pid);
      if (!window) return std::unexpected(window.error());
      if (!*window) return std::optional<WebPage>{};
      Accessible document = find_document(window->get(), 0);
      if (!document) return std::optional<WebPage>{};
      WebPage page;
      page.title = name_of(document.get());
      if (Ref<AtspiDocument> doc{atspi_accessible_get_document_iface(document.get())}) {
        GError* error = nullptr;
        page.url =
            take(atspi_document_get_document_attribute_value(doc.get(), const_cast<gchar*>("DocURL"), &error),
                 error);
      }
      return std::optional<WebPage>(std::move(page));
    });
  }

  std::expected<std::vector<MenuBarEntry>, std::string> menu_bar(int pid) override {
    return call<std::vector<MenuBarEntry>>([pid]() -> std::expected<std::vector<MenuBarEntry>, std::string> {
      auto windows = windows_of(pid);
      if (!windows) return std::unexpected(windows.error());
      std::vector<MenuBarEntry> entries;
      for (const auto& window : *windows) {
        Accessible bar = find_menu_bar(window.get(), 0);
        if (!bar) continue;
        const int n = child_count(bar.get());
        for (int i = 0; i < n; ++i) {
          Accessible item = child_at(bar.get(), i);
          MenuBarEntry entry;
          if (item) {
            entry.name = name_of(item.get());
            screen_extents(item.get(), entry);
          }
          entries.push_back(std::move(entry));
        }
        break;
      }
      return entries;
    });
  }

  std::expected<std::vector<DockEntry>, std::string> dock_items() override {
    return call<std::vector<DockEntry>>([]() -> std::expected<std::vector<DockEntry>, std::string> {
      Accessible desktop(atspi_get_desktop(0));
      if (!desktop) return std::unexpected(std::string(kAccessibilityNotAvailable) + ": no desktop");
      std::vector<DockEntry> entries;
      const auto deadline = Clock::now() + kSearchLimit;
      const int apps = child_count(desktop.get());
      for (int i = 0; i < apps && Clock::now() <= deadline; ++i) {
        Accessible app = child_at(desktop.get(), i);
        if (!app) continue;
        const int windows = child_count(app.get());
        for (int w = 0; w < windows; ++w) {
          Accessible window = child_at(app.get(), w);
          if (!window || !is_dock_window(window.get())) continue;
          int visited = 0;
          collect_dock_items(window.get(), 0, deadline, visited, entries);
          return entries;
        }
      }
      return entries;
    });
  }

  std::expected<std::optional<ActiveWindow>, std::string> active_window() override {
    return call<std::optional<ActiveWindow>>([]() -> std::expected<std::optional<ActiveWindow>, std::string> {
      Accessible desktop(atspi_get_desktop(0));
      if (!desktop) return std::unexpected(std::string(kAccessibilityNotAvailable) + ": no desktop");
      const int apps = child_count(desktop.get());
      for (int i = 0; i < apps; ++i) {
        Accessible app = child_at(desktop.get(), i);
        if (!app) continue;
        const int windows = child_count(app.get());
        for (int w = 0; w < windows; ++w) {
          Accessible window = child_at(app.get(), w);
          if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
          ActiveWindow found;
          found.app_name = name_of(app.get());
          found.title = name_of(window.get());
          GError* error = nullptr;
          found.pid = static_cast<int>(atspi_accessible_get_process_id(app.get(), &error));
          if (error) g_error_free(error);
          return std::optional<ActiveWindow>(std::move(found));
        }
      }
      return std::optional<ActiveWindow>{};
    });
  }

 private:
  // The top-level windows of the application `pid`, the active ones first.
  static std::expected<std::vector<Accessible>, std::string> windows_of(int pid) {
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return std::unexpected(std::string(kAccessibilityNotAvailable) + ": no desktop");
    std::vector<Accessible> active, others;
    int apps = child_count(desktop.get());
    for (int i = 0; i < apps; ++i) {
      Accessible app = child_at(desktop.get(), i);
      if (!app) continue;
      GError* error = nullptr;
      guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
      if (error) g_error_free(error);
      if (static_cast<int>(app_pid) != pid) continue;
      int windows = child_count(app.get());
      for (int w = 0; w < windows; ++w) {
        Accessible window = child_at(app.get(), w);
        if (!window) continue;
        (has_state(window.get(), ATSPI_STATE_ACTIVE) ? active : others).push_back(std::move(window));
      }
    }
    for (auto& w : others) active.push_back(std::move(w));
    return active;
  }

  // The active top-level window of the application `pid` (none when no window of it is active).
  static std::expected<Accessible, std::string> active_window(int pid) {
    auto windows = windows_of(pid);
    if (!windows) return std::unexpected(windows.error());
    if (windows->empty() || !has_state(windows->front().get(), ATSPI_STATE_ACTIVE)) return Accessible{};
    return std::move(windows->front());
  }

  // The loop thread is shared by every instance: libatspi can be set up once per process.
  struct Loop {
    std::once_flag started;
    std::string failure;
    GMainContext* context = nullptr;
  };
  static Loop& loop() {
    static Loop instance;
    return instance;
  }

  // The bus is found through one of these; with none set there is nothing to ask.
  static bool bus_named() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY"})
      if (const char* value = std::getenv(name); value && *value) return true;
    return false;
  }

  static std::expected<void, std::string> ensure_loop() {
    if (!bus_named()) return std::unexpected(std::string(kAccessibilityNotAvailable) + ": no session bus");
    auto& l = loop();
    std::call_once(l.started, [&l] {
      auto ready = std::make_shared<std::promise<std::string>>();
      auto result = ready->get_future();
      std::thread([&l, ready] {
        if (atspi_init() > 1) {  // 1 means already set up, which is fine
          ready->set_value(std::string(kAccessibilityNotAvailable) + ": cannot connect");
          return;
        }
        atspi_set_timeout(kBusCallMs, kBusCallMs * 4);
        GError* error = nullptr;
        // The cache mask stays as it is: with caching turned off, libatspi asks the bus for
        // states from inside its own message handlers and waits on itself for ever. Without
        // event listeners it fetches states and texts afresh on every call anyway.
        Accessible desktop(atspi_get_desktop(0));
        if (desktop) atspi_accessible_get_child_count(desktop.get(), &error);
        if (!desktop || error) {
          std::string why = error ? error->message : "no desktop";
          if (error) g_error_free(error);
          ready->set_value(std::string(kAccessibilityNotAvailable) + ": " + why);
          return;
        }
        l.context = g_main_context_default();
        GMainLoop* main_loop = g_main_loop_new(l.context, FALSE);
        ready->set_value("");
        g_main_loop_run(main_loop);  // for the life of the process
      }).detach();
      if (result.wait_for(kAccessibilityCallLimit * 2) != std::future_status::ready)
        l.failure = std::string(kAccessibilityNotAvailable) + ": no answer";
      else
        l.failure = result.get();
    });
    if (!l.failure.empty()) return std::unexpected(l.failure);
    return {};
  }

  // Runs `work` on the loop thread and waits at most kAccessibilityCallLimit.
  template <class T, class Work>
  static std::expected<T, std::string> call(Work work) {
    if (auto ok = ensure_loop(); !ok) return std::unexpected(ok.error());
    using Result = std::expected<T, std::string>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    struct Job {
      Work work;
      std::shared_ptr<std::promise<Result>> promise;
    };
    // An idle source, not g_main_context_invoke: that runs the work on the caller's thread
    // whenever it can take the context for a moment, and two threads then read the same bus
    // connection and wait on each other.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->promise->set_value(job->work());
          return G_SOURCE_REMOVE;
        },
        new Job{std::move(work), promise}, [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, loop().context);
    g_source_unref(source);
    if (future.wait_for(kAccessibilityCallLimit) != std::future_status::ready)
      return std::unexpected(std::string("the accessibility bus did not answer in time"));
    return future.get();
  }

  // The element found focused last, with the window it was found in and the application the
  // search was narrowed to. A dictation asks for the focused field to describe it and then to
  // write into it a few milliseconds later: confirming that the same element still holds the
  // focus in a window that is still active costs two bus calls, a search dozens. Only the loop
  // thread touches it.
  struct LastFocus {
    Accessible element;
    Accessible window;
    std::optional<int> pid;
    States states;                // as last confirmed
    Clock::time_point confirmed;  // when the element was last seen holding the focus
  };
  static LastFocus& last_focus() {
    static LastFocus instance;
    return instance;
  }

  static States share_states(const States& states) {
    return States(states ? static_cast<AtspiStateSet*>(g_object_ref(states.get())) : nullptr);
  }

  static void remember(const Focused& found, Accessible window, std::optional<int> pid) {
    last_focus() = {share(found.element.get()), std::move(window), pid, share_states(found.states),
                    Clock::now()};
  }

  // The element found last when it still holds the focus and the request would search where it
  // was found; none otherwise. Seen holding it within `trusted`, it is taken without asking.
  static Focused still_focused(std::optional<int> pid, Clock::duration trusted) {
    LastFocus& last = last_focus();
    if (!last.element || (pid && last.pid != pid)) return {};
    if (Clock::now() - last.confirmed < trusted)
      return {share(last.element.get()), share_states(last.states)};
    States states = states_of(last.element.get());
    if (contains(states, ATSPI_STATE_FOCUSED) && !contains(states, ATSPI_STATE_DEFUNCT) &&
        has_state(last.window.get(), ATSPI_STATE_ACTIVE)) {
      last.states = share_states(states);
      last.confirmed = Clock::now();
      return {share(last.element.get()), std::move(states)};
    }
    last = {};
    return {};
  }

  // `trusted`: how recent a sighting of the last focused element may stand in for asking again.
  static std::expected<Focused, std::string> focused_element(
      std::optional<int> pid, Clock::duration trusted = Clock::duration::zero()) {
    if (auto reused = still_focused(pid, trusted)) return reused;
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return std::unexpected(std::string(kAccessibilityNotAvailable) + ": no desktop");
    auto deadline = Clock::now() + kSearchLimit;
    int visited = 0;
    int apps = child_count(desktop.get());
    for (int i = 0; i < apps; ++i) {
      Accessible app = child_at(desktop.get(), i);
      if (!app) continue;
      if (pid) {
        GError* error = nullptr;
        guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
        if (error) g_error_free(error);
        if (static_cast<int>(app_pid) != *pid) continue;
      }
      // Only windows that are active hold the focus that counts.
      int windows = child_count(app.get());
      for (int w = 0; w < windows; ++w) {
        Accessible window = child_at(app.get(), w);
        if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
        if (auto found = find_focused(window.get(), 0, deadline, visited)) {
          remember(found, std::move(window), pid);
          return found;
        }
      }
    }
    return Focused{};
  }

  static FocusedField describe(const Focused& focused) {
    AtspiAccessible* a = focused.element.get();
    FocusedField f;
    GError* error = nullptr;
    f.role = take(atspi_accessible_get_role_name(a, &error), error);
    f.secure = role_of(a) == ATSPI_ROLE_PASSWORD_TEXT;
    f.editable = contains(focused.states, ATSPI_STATE_EDITABLE);
    f.multi_line = contains(focused.states, ATSPI_STATE_MULTI_LINE);
    error = nullptr;
    f.identifier = take(atspi_accessible_get_accessible_id(a, &error), error);
    error = nullptr;
    f.pid = static_cast<int>(atspi_accessible_get_process_id(a, &error));
    if (error) g_error_free(error);
    error = nullptr;
    if (Accessible app{atspi_accessible_get_application(a, &error)}) f.app_name = name_of(app.get());
    if (error) g_error_free(error);

    if (Ref<AtspiComponent> component{atspi_accessible_get_component_iface(a)}) {
      error = nullptr;
      AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
      if (rect && !error)
        f.bounds = Rect{double(rect->x), double(rect->y), double(rect->width), double(rect->height)};
      if (error) g_error_free(error);
      g_free(rect);
    }
    if (!f.secure) {
      if (Ref<AtspiText> text{atspi_accessible_get_text_iface(a)}) {
        f.text = whole_text(a);
        error = nullptr;
        int caret = atspi_text_get_caret_offset(text.get(), &error);
        if (!error && caret >= 0) f.caret = caret;
        if (error) g_error_free(error);
        error = nullptr;
        int selections = atspi_text_get_n_selections(text.get(), &error);
        if (error) g_error_free(error);
        if (selections > 0) {
          error = nullptr;
          AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
          if (range && !error && range->end_offset > range->start_offset) {
            f.selection = TextRange{range->start_offset, range->end_offset};
            error = nullptr;
            f.selected_text =
                take(atspi_text_get_text(text.get(), range->start_offset, range->end_offset, &error), error);
            error = nullptr;
          }
          if (error) g_error_free(error);
          g_free(range);
        }
      }
      if (!f.text || f.text->empty()) gather_text(a, 0, f.descendant_text, Clock::now() + kTreeWalkLimit);
    }
    // One walk up serves both the nearest three ancestors and the enclosing window.
    bool window_found = false;
    int level = 0;
    for (Accessible up = parent_of(a); up && (level < 3 || !window_found);
         up = parent_of(up.get()), ++level) {
      const AtspiRole role = role_of(up.get());
      if (role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_INVALID) break;
      if (level < 3) f.ancestor_texts.push_back(text_or_name(up.get()));
      if (!window_found &&
          (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG)) {
        f.window_title = name_of(up.get());
        window_found = true;
      }
    }
    return f;
  }

  // Replaces the selection, or inserts at the caret, and leaves the caret after the new text.
  // An element may accept the call and still keep its text as it was (a toolkit that takes
  // writes only from the keyboard): where the text can be read, it must hold ours afterwards.
  static bool write(AtspiAccessible* a, const std::string& text) {
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
    Ref<AtspiText> plain(atspi_accessible_get_text_iface(a));
    if (!editable || !plain) return false;
    GError* error = nullptr;
    int position = atspi_text_get_caret_offset(plain.get(), &error);
    if (error) {
      g_error_free(error);
      return false;
    }
    if (atspi_text_get_n_selections(plain.get(), nullptr) > 0) {
      AtspiRange* range = atspi_text_get_selection(plain.get(), 0, nullptr);
      if (range && range->end_offset > range->start_offset) {
        if (!atspi_editable_text_delete_text(editable.get(), range->start_offset, range->end_offset,
                                             &error)) {
          if (error) g_error_free(error);
          g_free(range);
          return false;
        }
        position = range->start_offset;
      }
      g_free(range);
    }
    if (position < 0) position = 0;
    // The length is in bytes, as the toolkits take it.
    if (!atspi_editable_text_insert_text(editable.get(), position, text.c_str(),
                                         static_cast<gint>(text.size()), &error)) {
      if (error) g_error_free(error);
      return false;
    }
    glong chars = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
    atspi_text_set_caret_offset(plain.get(), position + static_cast<int>(chars), nullptr);
    const std::optional<std::string> after = whole_text(a);
    if (!after) return true;  // nothing to read back
    const glong length = g_utf8_strlen(after->c_str(), static_cast<gssize>(after->size()));
    if (position + chars > length) return false;
    const char* at = g_utf8_offset_to_pointer(after->c_str(), position);
    return std::string_view(*after).substr(static_cast<std::size_t>(at - after->c_str())).starts_with(text);
  }
};

}  // namespace

void append_walk_text(std::string& gathered, std::string_view piece) {
  if (!gathered.empty() && gathered.back() != '\n' && gathered.back() != ' ' && gathered.size() < kWalkBytes)
    gathered += ' ';
  gathered += quorix_core::text::truncate_bytes(piece, kWalkBytes - std::min(gathered.size(), kWalkBytes));
}

std::shared_ptr<Accessibility> default_accessibility() { return std::make_shared<AtspiAccessibility>(); }

}  // namespace quorix_app::platform

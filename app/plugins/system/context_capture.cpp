#include "app/plugins/system/context_capture.hpp"

#include <unistd.h>

#include <array>

#include "app/plugins/system/desktop.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/bytes.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::system {
namespace {

namespace log = quorix_core::runtime::log;
namespace text = quorix_core::text;
using namespace quorix_core::context;

constexpr std::string_view kContextCaptureLog = "quorix_app::plugins::system::context_capture";
constexpr std::size_t kAroundChars = 1000;
// An ancestor whose text is this short is a label or a button, not the surroundings.
constexpr std::size_t kAncestorMinBytes = 10;

constexpr std::array<std::string_view, 6> kBrowserMarkers{"firefox",        "google-chrome", "chromium",
                                                          "microsoft-edge", "brave-browser", "epiphany"};

InputAreaType area_type_of(const platform::FocusedField& field) {
  if (field.role == "document web") return InputAreaType::RichTextEditor;
  if (field.role == "text" || field.role == "entry")
    return field.multi_line ? InputAreaType::TextArea : InputAreaType::TextField;
  return InputAreaType::Unknown;
}

CursorState cursor_state_of(const platform::FocusedField& field, const std::string& full) {
  CursorState cursor;
  cursor.full_field_content = full;
  cursor.selected_text = field.selected_text;
  cursor.has_text_selected = !field.selected_text.empty();
  // Where a selection starts is the caret: the selection belongs to the text after it.
  std::optional<int> location = field.selection ? std::optional<int>(field.selection->start) : field.caret;
  if (!location || *location < 0) return cursor;
  cursor.cursor_position = *location;
  auto at = static_cast<std::size_t>(*location);
  if (at <= text::count_code_points(full)) {
    cursor.text_before_cursor = std::string(text::take_code_points(full, at));
    cursor.text_after_cursor = std::string(text::skip_code_points(full, at));
  }
  return cursor;
}

std::optional<SurroundingContext> surroundings_of(const platform::FocusedField& field) {
  for (const auto& ancestor : field.ancestor_texts) {
    if (ancestor.size() <= kAncestorMinBytes) continue;
    SurroundingContext around;
    const std::string value = field.text.value_or("");
    auto at = value.empty() ? std::string::npos : ancestor.find(value);
    if (at == std::string::npos) {
      around.text_before_input_area = truncate_end(ancestor);
    } else {
      around.text_before_input_area = truncate_end(std::string_view(ancestor).substr(0, at));
      around.text_after_input_area = std::string(
          text::take_code_points(std::string_view(ancestor).substr(at + value.size()), kAroundChars));
    }
    return around;
  }
  return std::nullopt;
}

}  // namespace

bool is_browser(std::string_view app_id) {
  const std::string lower = text::to_ascii_lower_bytes(app_id);
  for (auto marker : kBrowserMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::string domain_of(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  url = url.substr(0, url.find('/'));
  return std::string(url.substr(0, url.find('?')));
}

std::string truncate_end(std::string_view value) {
  return std::string(text::take_last_code_points(value, kAroundChars));
}

std::optional<TextInsertionPoint> insertion_point_of(const platform::FocusedField& field) {
  if (field.secure) return std::nullopt;
  TextInsertionPoint point;
  point.input_area_type = area_type_of(field);
  point.accessibility_role = field.role;
  point.is_editable = field.editable;
  point.element_identifier = field.identifier;
  // The field's own text first; the text below it only for fields that expose none.
  std::string full = field.text && !field.text->empty() ? *field.text : field.descendant_text;
  point.cursor_state = cursor_state_of(field, full);
  point.surrounding_context = surroundings_of(field);
  return point;
}

std::optional<BrowserContext> browser_context_of(const std::optional<platform::WebPage>& page,
                                                 const std::string& window_title) {
  BrowserContext browser;
  if (page) {
    browser.page_url = page->url;
    browser.page_title = page->title;
  }
  if (browser.page_title.empty()) browser.page_title = window_title;
  if (browser.page_title.empty() && browser.page_url.empty()) return std::nullopt;
  browser.domain = domain_of(browser.page_url);
  return browser;
}

std::optional<int> get_frontmost_pid(Desktop& desktop) {
  auto front = desktop.workspace->frontmost_app();
  if (!front || !*front || (*front)->pid <= 0) return std::nullopt;
  return (*front)->pid;
}

ActiveApp active_app_of(const platform::AppInfo& app) {
  ActiveApp active;
  active.app_name = app.name;
  active.bundle_id = app.app_id;
  active.window_title = app.window_title;
  active.app_type = is_browser(active.bundle_id) ? AppType::WebBrowser : AppType::NativeApp;
  return active;
}

std::optional<ActiveApp> capture_frontmost_app(Desktop& desktop) {
  auto front = desktop.workspace->frontmost_app();
  if (!front) {
    log::warn(kContextCaptureLog, "[context_capture] frontmost app not available: {}", front.error());
    return std::nullopt;
  }
  if (!*front) return std::nullopt;
  return active_app_of(**front);
}

std::optional<ActiveApp> capture_frontmost_app() { return capture_frontmost_app(process_desktop()); }

std::optional<AppContext> capture_context(Desktop& desktop) {
  auto front = desktop.workspace->frontmost_app();
  if (!front) {
    log::warn(kContextCaptureLog, "[context_capture] frontmost app not available: {}", front.error());
    return std::nullopt;
  }
  if (!*front) return std::nullopt;
  const platform::AppInfo& app = **front;

  AppContext context;
  ActiveApp& active = context.active_app;
  active = active_app_of(app);
  if (active.app_type == AppType::WebBrowser && app.pid > 0) {
    auto page = desktop.accessibility->web_page(app.pid);
    active.browser_context = browser_context_of(page ? *page : std::nullopt, app.window_title);
  }

  // One of our own windows in front (the guide's demo fields): the bus would have to ask this
  // process while it waits for the answer, and the question only runs out its time limit.
  if (app.pid > 0 && app.pid == static_cast<int>(::getpid())) return context;
  std::optional<int> pid = app.pid > 0 ? std::optional<int>(app.pid) : std::nullopt;
  auto field = desktop.accessibility->focused_field(pid);
  if (!field) {
    log::warn(kContextCaptureLog,
              "[context_capture] accessibility failed for app='{}' bundle='{}' pid={}, returning partial "
              "context: {}",
              app.name, app.app_id, app.pid, field.error());
    return context;
  }
  if (*field) {
    if (active.window_title.empty()) active.window_title = (*field)->window_title;
    context.text_insertion_point = insertion_point_of(**field);
  }
  return context;
}

std::optional<AppContext> capture_context() { return capture_context(process_desktop()); }

}  // namespace quorix_app::plugins::system

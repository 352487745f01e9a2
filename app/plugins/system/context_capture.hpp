#pragma once
// What the user is looking at and typing into: the frontmost application, the page when it is
// a browser, and the focused field with its text, selection, caret and what surrounds it.
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/accessibility.hpp"
#include "app/platform/workspace.hpp"
#include "core/context/context.hpp"

namespace quorix_app::plugins::system {

struct Desktop;

// Browsers as their windows name their class: a case-insensitive substring of the WM_CLASS
// class, as a development channel's class carries its browser's name too.
bool is_browser(std::string_view app_id);

// The host (with its port) of a page address: "https://host:8080/p?q" gives "host:8080".
std::string domain_of(std::string_view url);

// The last 1000 characters of `text`, or all of it.
std::string truncate_end(std::string_view text);

// The insertion point of a focused field; none for a password field, whose text is never read.
std::optional<quorix_core::context::TextInsertionPoint> insertion_point_of(
    const platform::FocusedField& field);

// The browser record of a page; the window's title stands in for a page without a name. None
// when neither an address nor a title is known.
std::optional<quorix_core::context::BrowserContext> browser_context_of(
    const std::optional<platform::WebPage>& page, const std::string& window_title);

// None when no application is in front (or the desktop cannot say which). Blocking: the
// accessibility calls are bounded by their own limits.
std::optional<quorix_core::context::AppContext> capture_context(Desktop& desktop);
std::optional<quorix_core::context::AppContext> capture_context();

// The application part of capture_context alone (its name and identifier), without the
// accessibility lookups of the focused field: what a caller that wants only the application
// asks, as often as every few seconds. None exactly when capture_context gives none.
std::optional<quorix_core::context::ActiveApp> capture_frontmost_app(Desktop& desktop);
std::optional<quorix_core::context::ActiveApp> capture_frontmost_app();
// The application part of a context, of an application the desktop named.
quorix_core::context::ActiveApp active_app_of(const platform::AppInfo& app);

// The process of the frontmost application; none when nothing is in front or it does not say.
std::optional<int> get_frontmost_pid(Desktop& desktop);

}  // namespace quorix_app::plugins::system

// The rules of insertion and context capture that need no desktop: which applications get a
// paste, how a page's domain and the text around the caret are cut, and how the walk below a
// field gathers its text.
#include <fstream>

#include <gtest/gtest.h>

#include "app/plugins/input/paste_native.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_app::plugins {
namespace {

namespace fs = std::filesystem;
using input::choose_method;
using input::FrontApp;
using input::InsertMethod;
using quorix_core::context::AppContext;
using quorix_core::context::AppType;
using quorix_core::context::InputAreaType;

TEST(DomainOf, KeepsTheHostWithItsPort) {
  struct Case {
    const char* url;
    const char* domain;
  } cases[] = {
      {"https://host:8080/p?q", "host:8080"},
      {"http://example.org/a/b", "example.org"},
      {"example.org?x=/y", "example.org"},  // the path is cut first, then the query
      {"https://only.host", "only.host"},
      {"ftp://other/x", "ftp:"},  // only http and https lose their scheme
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(system::domain_of(c.url), c.domain);
  }
}

TEST(BrowserContextOf, FallsBackToTheWindowTitleAndIsNoneWithNothingKnown) {
  auto page = system::browser_context_of(platform::WebPage{"https://host:8080/p?q", ""}, "Window");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->page_title, "Window");
  EXPECT_EQ(page->domain, "host:8080");
  EXPECT_FALSE(system::browser_context_of(platform::WebPage{"", ""}, ""));
  EXPECT_FALSE(system::browser_context_of(std::nullopt, ""));
}

TEST(IsBrowser, MatchesTheBrowsersWindowClassesInAnyCase) {
  for (const char* id : {"firefox", "Firefox", "Google-chrome", "google-chrome-unstable", "Chromium",
                         "Microsoft-edge-dev", "Brave-browser"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(system::is_browser(id));
  }
  for (const char* id : {"", "Gedit", "Quorix-rig-field", "firefo"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(system::is_browser(id));
  }
}

// A program folder holding what a bundled browser engine leaves beside its executable.
fs::path program_with(const fs::path& root, const std::string& name, const std::vector<std::string>& files) {
  fs::path folder = root / name;
  fs::create_directories(folder);
  for (const auto& file : files) {
    fs::create_directories((folder / file).parent_path());
    std::ofstream(folder / file) << "x";
  }
  return folder / "program";
}

TEST(ChooseMethod, BrowsersOwnWindowsAndEmbeddedEnginesPasteTheRestWriteDirectly) {
  quorix_test::TempDir dir;
  const int own = 4242;
  AppContext browser_context;
  browser_context.active_app.app_type = AppType::WebBrowser;
  AppContext native_context;
  struct Case {
    const char* label;
    const AppContext* context;
    std::optional<FrontApp> front;
    InsertMethod want;
  } cases[] = {
      {"context says browser, front unknown", &browser_context, std::nullopt, InsertMethod::Paste},
      {"nothing in front", nullptr, std::nullopt, InsertMethod::Direct},
      {"our own window", nullptr, FrontApp{own, "Quorix", std::nullopt}, InsertMethod::Paste},
      {"browser by window class", &native_context, FrontApp{10, "firefox", std::nullopt},
       InsertMethod::Paste},
      {"plain application", nullptr,
       FrontApp{10, "Gedit", program_with(dir.path(), "gedit", {"plugins/a.so"})}, InsertMethod::Direct},
      {"embedded framework library", nullptr,
       FrontApp{10, "Notes", program_with(dir.path(), "cef", {"libcef.so"})}, InsertMethod::Paste},
      {"application archive", nullptr,
       FrontApp{10, "Chat", program_with(dir.path(), "electron", {"resources/app.asar"})},
       InsertMethod::Paste},
      {"engine resource pack", nullptr,
       FrontApp{10, "Mail", program_with(dir.path(), "pak", {"chrome_100_percent.pak"})},
       InsertMethod::Paste},
      {"engine graphics library only", nullptr,
       FrontApp{10, "Editor", program_with(dir.path(), "egl", {"libEGL.so"})}, InsertMethod::Paste},
      {"no executable known", nullptr, FrontApp{0, "Xterm", std::nullopt}, InsertMethod::Direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(choose_method(c.context, c.front, own), c.want);
  }
}

TEST(InsertOutcomeText, IsTheBareVariantName) {
  EXPECT_EQ(input::to_string(input::InsertOutcome::DirectInsert), "DirectInsert");
  EXPECT_EQ(input::to_string(input::InsertOutcome::ClipboardPaste), "ClipboardPaste");
}

platform::FocusedField entry(std::string text, std::optional<int> caret) {
  platform::FocusedField f;
  f.role = "text";
  f.editable = true;
  f.text = std::move(text);
  f.caret = caret;
  return f;
}

TEST(InsertionPointOf, SplitsTheFieldAtTheCaretInCharacters) {
  struct Case {
    const char* label;
    platform::FocusedField field;
    std::int64_t position;
    const char* before;
    const char* after;
  } cases[] = {
      {"caret inside, after multi-byte text", entry("粘贴 café", 3), 3, "粘贴 ", "café"},
      {"caret at 0", entry("abc", 0), 0, "", "abc"},
      {"caret at the end", entry("abc", 3), 3, "abc", ""},
      {"caret beyond the text keeps its place", entry("abc", 7), 7, "", ""},
      {"no caret", entry("abc", std::nullopt), 0, "", ""},
      {"negative caret", entry("abc", -1), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto point = system::insertion_point_of(c.field);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->cursor_state.cursor_position, c.position);
    EXPECT_EQ(point->cursor_state.text_before_cursor, c.before);
    EXPECT_EQ(point->cursor_state.text_after_cursor, c.after);
    EXPECT_EQ(point->cursor_state.full_field_content, *c.field.text);
  }
}

TEST(InsertionPointOf, ASelectionStartsTheTextAfterTheCaret) {
  auto field = entry("Hello world", 11);
  field.selection = platform::TextRange{6, 11};
  field.selected_text = "world";
  auto point = system::insertion_point_of(field);
  ASSERT_TRUE(point);
  EXPECT_TRUE(point->cursor_state.has_text_selected);
  EXPECT_EQ(point->cursor_state.selected_text, "world");
  EXPECT_EQ(point->cursor_state.cursor_position, 6);
  EXPECT_EQ(point->cursor_state.text_before_cursor, "Hello ");
  EXPECT_EQ(point->cursor_state.text_after_cursor, "world");
}

TEST(InsertionPointOf, PasswordFieldsHaveNone) {
  auto field = entry("", std::nullopt);
  field.role = "password text";
  field.secure = true;
  EXPECT_FALSE(system::insertion_point_of(field));
}

TEST(InsertionPointOf, RoleGivesTheAreaType) {
  struct Case {
    const char* role;
    bool multi_line;
    InputAreaType want;
  } cases[] = {
      {"text", false, InputAreaType::TextField},   {"entry", false, InputAreaType::TextField},
      {"text", true, InputAreaType::TextArea},     {"document web", false, InputAreaType::RichTextEditor},
      {"terminal", false, InputAreaType::Unknown}, {"combo box", false, InputAreaType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.multi_line ? " multi-line" : ""));
    auto field = entry("x", 0);
    field.role = c.role;
    field.multi_line = c.multi_line;
    auto point = system::insertion_point_of(field);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->input_area_type, c.want);
    EXPECT_EQ(point->accessibility_role, c.role);
  }
}

TEST(InsertionPointOf, FieldsWithoutTextUseTheTextBelowThem) {
  auto field = entry("", 0);
  field.descendant_text = "from below";
  auto point = system::insertion_point_of(field);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->cursor_state.full_field_content, "from below");
  EXPECT_EQ(point->cursor_state.text_after_cursor, "from below");
}

TEST(InsertionPointOf, SurroundingsComeFromTheNearestAncestorWithMoreThanTenBytes) {
  const std::string long_before(1500, 'b');
  struct Case {
    const char* label;
    std::string value;
    std::vector<std::string> ancestors;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"10 bytes is too short, 11 counts", "v", {"0123456789", "0123456789a"}, {{"0123456789a", ""}}},
      {"none long enough", "v", {"", "short"}, std::nullopt},
      {"value found splits the ancestor", "field", {"Dear Bob, field regards"}, {{"Dear Bob, ", " regards"}}},
      {"value not found keeps the last 1000 characters before",
       "zzz",
       {long_before + "tail"},
       {{std::string(996, 'b') + "tail", ""}}},
      {"empty value splits nothing", "", {"Some longer ancestor text"}, {{"Some longer ancestor text", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto field = entry(c.value, 0);
    field.ancestor_texts = c.ancestors;
    auto point = system::insertion_point_of(field);
    ASSERT_TRUE(point);
    if (!c.want) {
      EXPECT_FALSE(point->surrounding_context);
      continue;
    }
    ASSERT_TRUE(point->surrounding_context);
    EXPECT_EQ(point->surrounding_context->text_before_input_area, c.want->first);
    EXPECT_EQ(point->surrounding_context->text_after_input_area, c.want->second);
  }
}

TEST(AppendWalkText, SeparatesWithOneBlankAndStopsAtTheByteCapOnACharacterBoundary) {
  struct Case {
    const char* label;
    std::string gathered;
    std::string piece;
    std::string want;
  } cases[] = {
      {"first piece", "", "one", "one"},
      {"blank between pieces", "one", "two", "one two"},
      {"none after a line feed", "one\n", "two", "one\ntwo"},
      {"none after a blank", "one ", "two", "one two"},
      // 9998 bytes + blank leaves one byte: the three-byte character does not fit.
      {"cap cuts before a character", std::string(9998, 'a'), "字b", std::string(9998, 'a') + " "},
      {"cap reached keeps the text", std::string(10000, 'a'), "more", std::string(10000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string gathered = c.gathered;
    platform::append_walk_text(gathered, c.piece);
    EXPECT_EQ(gathered, c.want);
    EXPECT_LE(gathered.size(), 10000u);
  }
}

}  // namespace
}  // namespace quorix_app::plugins

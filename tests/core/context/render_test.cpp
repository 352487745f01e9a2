// The plain-text rendering of a captured context for the correction prompt.

#include <string>

#include <gtest/gtest.h>

#include "core/context/render.hpp"

using namespace quorix_core::context;

namespace {

class RenderContextTest : public ::testing::Test {
 protected:
  RenderContextTest() {
    context.active_app = {"Notes", "org.acme.notes", "", AppType::NativeApp, std::nullopt, std::nullopt};
  }
  TextInsertionPoint& field(std::string before = "", std::string after = "") {
    context.text_insertion_point = TextInsertionPoint{};
    auto& p = *context.text_insertion_point;
    p.input_area_type = InputAreaType::TextArea;
    p.cursor_state.text_before_cursor = std::move(before);
    p.cursor_state.text_after_cursor = std::move(after);
    return p;
  }
  std::string render() const { return render_context(context); }

  AppContext context;
};

constexpr const char* kHead = "Application context:\nCurrent app: Notes (org.acme.notes)";

TEST_F(RenderContextTest, BareAppIsTwoLinesAndScreenTextIsAddedWhenPresent) {
  EXPECT_EQ(render(), kHead);
  context.active_app.visible_screen_content = "";
  EXPECT_EQ(render(), kHead);
  context.active_app.visible_screen_content = "line one\nline two";
  EXPECT_EQ(render(), std::string(kHead) + "\n\nVisible screen content (OCR):\nline one\nline two");
}

TEST_F(RenderContextTest, EverySectionInOrder) {
  context.active_app.window_title = "Draft — Mail";
  context.active_app.app_type = AppType::WebBrowser;
  context.active_app.browser_context = BrowserContext{"Inbox", "https://mail.acme.org/u/0", "mail.acme.org"};
  context.active_app.visible_screen_content = "never shown: the field's own text was read";
  auto& p = field("Dear team,\nthe", " report");
  p.is_editable = false;
  p.input_area_type = InputAreaType::RichTextEditor;
  p.cursor_state.has_text_selected = true;
  p.cursor_state.selected_text = "old words";
  p.surrounding_context = SurroundingContext{"To: team", "Send"};
  EXPECT_EQ(render(),
            "Application context:\n"
            "Current app: Notes (org.acme.notes)\n"
            "Window title: Draft — Mail\n"
            "Page: Inbox (mail.acme.org)\n"
            "Input area type: RichTextEditor\n"
            "Editable: false\n"
            "\n"
            "Cursor context (text immediately around the caret):\n"
            "[BEFORE_CURSOR]\n"
            "Dear team,\nthe\n"
            "[AFTER_CURSOR]\n"
            " report\n"
            "\n"
            "Selected text (will be replaced):\n"
            "old words\n"
            "\n"
            "Surrounding context (page/screen text around the input area):\n"
            "[BEFORE]\n"
            "To: team\n"
            "[AFTER]\n"
            "Send");
}

TEST_F(RenderContextTest, PageLineNeedsATitleOrADomain) {
  context.active_app.browser_context = BrowserContext{"", "https://acme.org/", ""};
  EXPECT_EQ(render(), kHead);
  context.active_app.browser_context->domain = "acme.org";
  EXPECT_EQ(render(), std::string(kHead) + "\nPage:  (acme.org)");
}

TEST_F(RenderContextTest, EmptyFieldShowsOnlyTypeAndEditableAndSelectionNeedsItsFlag) {
  auto& p = field();
  p.cursor_state.selected_text = "not flagged as selected";
  EXPECT_EQ(render(), std::string(kHead) + "\nInput area type: TextArea\nEditable: true");
  p.cursor_state.has_text_selected = true;
  p.cursor_state.selected_text = "";
  EXPECT_EQ(render(), std::string(kHead) + "\nInput area type: TextArea\nEditable: true");
}

TEST_F(RenderContextTest, ScreenTextOnlyWhenNeitherFieldSectionWasShown) {
  const std::string fields = std::string(kHead) + "\nInput area type: TextArea\nEditable: true";
  const std::string screen = "\n\nVisible screen content (OCR):\nscreen";
  const std::string around =
      "\n\nSurrounding context (page/screen text around the input area):\n[AFTER]\nbelow";
  const std::string cursor = "\n\nCursor context (text immediately around the caret):\n[BEFORE_CURSOR]\nab";
  const struct {
    const char* label;
    const char* before_cursor;
    bool surrounding;
    const char* below;
    std::string want;
  } cases[] = {
      {"nothing readable", "", false, "", fields + screen},
      {"surrounding present but empty", "", true, "", fields + screen},
      {"surrounding text only", "", true, "below", fields + around},
      {"cursor text only", "ab", false, "", fields + cursor},
      {"both", "ab", true, "below", fields + cursor + around},
  };
  context.active_app.visible_screen_content = "screen";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto& p = field(c.before_cursor);
    if (c.surrounding) p.surrounding_context = SurroundingContext{"", c.below};
    EXPECT_EQ(render(), c.want);
  }
}

// Repeats a character `n` times; CJK so that a byte-based cut would differ from a character one.
std::string chars(std::size_t n, const char* c = "字") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += c;
  return s;
}

TEST_F(RenderContextTest, LimitsCountCharactersAndKeepTheNearSide) {
  const struct {
    const char* label;
    std::size_t limit;
    void (*set)(AppContext&, const std::string&);
  } cases[] = {
      {"before cursor", 400,
       [](AppContext& c, const std::string& s) {
         c.text_insertion_point->cursor_state.text_before_cursor = s;
       }},
      {"after cursor", 200,
       [](AppContext& c, const std::string& s) {
         c.text_insertion_point->cursor_state.text_after_cursor = s;
       }},
      {"selection", 300,
       [](AppContext& c, const std::string& s) {
         c.text_insertion_point->cursor_state.has_text_selected = true;
         c.text_insertion_point->cursor_state.selected_text = s;
       }},
      {"before input area", 300,
       [](AppContext& c, const std::string& s) {
         c.text_insertion_point->surrounding_context = SurroundingContext{s, ""};
       }},
      {"after input area", 200,
       [](AppContext& c, const std::string& s) {
         c.text_insertion_point->surrounding_context = SurroundingContext{"", s};
       }},
      {"screen text", 800,
       [](AppContext& c, const std::string& s) { c.active_app.visible_screen_content = s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bool keeps_end = std::string_view(c.label).starts_with("before");
    // A marker at the far end shows which side was kept: "A" is dropped from the start of
    // before-texts, "Z" from the end of the others.
    const std::string over = keeps_end ? "A" + chars(c.limit) : chars(c.limit) + "Z";
    const std::string exact = chars(c.limit);

    context.active_app.visible_screen_content.reset();
    field();
    c.set(context, exact);
    const std::string whole = render();
    EXPECT_NE(whole.find(exact), std::string::npos);

    field();
    c.set(context, over);
    EXPECT_EQ(render(), whole);
  }
}

TEST(FirstNChars, CutsAtCharacterBoundaries) {
  EXPECT_EQ(first_n_chars("héllo", 2), "hé");
  EXPECT_EQ(first_n_chars("中文", 5), "中文");
  EXPECT_EQ(first_n_chars("😀x", 1), "😀");
  EXPECT_EQ(first_n_chars("abc", 0), "");
}

}  // namespace

// The JSON form of a captured application context, as stored in the history and exchanged
// with the front-end.

#include <string>

#include <gtest/gtest.h>

#include "core/context/context.hpp"
#include "core/serde/serde.hpp"

namespace serde = quorix_core::serde;
using namespace quorix_core::context;

namespace {

AppContext browser_context() {
  AppContext c;
  c.active_app = {"Browser",        "org.example.browser",
                  "Docs - Browser", AppType::WebBrowser,
                  "visible text",   BrowserContext{"Docs", "https://docs.example.org/a", "docs.example.org"}};
  c.text_insertion_point = TextInsertionPoint{
      InputAreaType::RichTextEditor,
      "AXTextArea",
      false,
      "editor-1",
      CursorState{-1, true, "sel", "before", "after", "beforeselafter"},
      SurroundingContext{"above", "below"},
  };
  return c;
}

TEST(AppContextJson, WritesEveryKeyInOrderAndReadsBack) {
  const auto c = browser_context();
  const auto text = serde::to_json(c);
  EXPECT_EQ(
      text,
      R"({"active_app":{"app_name":"Browser","bundle_id":"org.example.browser","window_title":"Docs - Browser",)"
      R"("app_type":"WebBrowser","visible_screen_content":"visible text","browser_context":{"page_title":"Docs",)"
      R"("page_url":"https://docs.example.org/a","domain":"docs.example.org"}},"text_insertion_point":)"
      R"({"input_area_type":"RichTextEditor","accessibility_role":"AXTextArea","is_editable":false,)"
      R"("element_identifier":"editor-1","cursor_state":{"cursor_position":-1,"has_text_selected":true,)"
      R"("selected_text":"sel","text_before_cursor":"before","text_after_cursor":"after",)"
      R"("full_field_content":"beforeselafter"},"surrounding_context":{"text_before_input_area":"above",)"
      R"("text_after_input_area":"below"}}})");
  auto back = serde::from_json<AppContext>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(AppContextJson, AbsentOptionalsAreWrittenAsNullAndReadBackEqual) {
  AppContext c;
  c.active_app = {"Notes", "org.example.notes", "", AppType::NativeApp, std::nullopt, std::nullopt};
  const auto text = serde::to_json(c);
  EXPECT_EQ(text, R"({"active_app":{"app_name":"Notes","bundle_id":"org.example.notes","window_title":"",)"
                  R"("app_type":"NativeApp","visible_screen_content":null,"browser_context":null},)"
                  R"("text_insertion_point":null})");
  EXPECT_EQ(serde::from_json<AppContext>(text).value(), c);
  // Left out entirely reads the same as null.
  EXPECT_EQ(serde::from_json<AppContext>(
                R"({"active_app":{"app_name":"Notes","bundle_id":"org.example.notes","window_title":"",)"
                R"("app_type":"NativeApp"},"unknown":[1]})")
                .value(),
            c);
}

TEST(AppContextJson, InsertionPointDefaultsAndRequiredKeys) {
  const std::string cursor =
      R"("cursor_state":{"cursor_position":3,"has_text_selected":false,"selected_text":"",)"
      R"("text_before_cursor":"abc","text_after_cursor":"","full_field_content":"abc"})";
  auto p = serde::from_json<TextInsertionPoint>(
      R"({"input_area_type":"TextField","accessibility_role":"AXTextField",)" + cursor + "}");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->is_editable);
  EXPECT_EQ(p->element_identifier, "");
  EXPECT_FALSE(p->surrounding_context.has_value());
  EXPECT_EQ(p->cursor_state.text_before_cursor, "abc");

  const struct {
    std::string json;
    const char* error;
  } failures[] = {
      {R"({"input_area_type":"TextField","accessibility_role":"AXTextField"})",
       "missing field `cursor_state` at line 1 column 66"},
      {R"({"input_area_type":"Field","accessibility_role":"r",)" + cursor + "}",
       "unknown variant `Field`, expected one of `TextField`, `TextArea`, `CodeEditor`, `RichTextEditor`, "
       "`Unknown` at line 1 column 26"},
      {R"({"input_area_type":"TextField","accessibility_role":"r","accessibility_role":"s",)" + cursor + "}",
       "duplicate field `accessibility_role` at line 1 column 76"},
      {R"({"input_area_type":"TextField","accessibility_role":"r","is_editable":null,)" + cursor + "}",
       "invalid type: null, expected a boolean at line 1 column 74"},
  };
  for (const auto& f : failures) {
    auto r = serde::from_json<TextInsertionPoint>(f.json);
    ASSERT_FALSE(r.has_value()) << f.json;
    EXPECT_EQ(r.error().message(), f.error) << f.json;
  }
}

TEST(AppContextJson, AppTypeNamesAreExact) {
  const std::string head = R"({"app_name":"a","bundle_id":"b","window_title":"w","app_type":)";
  EXPECT_EQ(serde::from_json<ActiveApp>(head + R"("WebBrowser"})").value().app_type, AppType::WebBrowser);
  auto r = serde::from_json<ActiveApp>(head + R"("Browser"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "unknown variant `Browser`, expected `NativeApp` or `WebBrowser` at line 1 column 71");
  auto missing = serde::from_json<ActiveApp>(R"({"app_name":"a","bundle_id":"b","app_type":"NativeApp"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `window_title` at line 1 column 55");
}

TEST(AppContextJson, WrongTypeNamesTheExpectedRecord) {
  const std::string app =
      R"("active_app":{"app_name":"a","bundle_id":"b","window_title":"w","app_type":"NativeApp")";
  const std::string point =
      R"("text_insertion_point":{"input_area_type":"TextField","accessibility_role":"r")";
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"("context")", "expected struct AppContext"},
      {R"({"active_app":"Notes"})", "expected struct ActiveApp"},
      {nullptr, "expected struct BrowserContext"},
      {nullptr, "expected struct TextInsertionPoint"},
      {nullptr, "expected struct CursorState"},
      {nullptr, "expected struct SurroundingContext"},
  };
  const std::string built[] = {
      "{" + app + R"(,"browser_context":1}})",
      "{" + app + R"(},"text_insertion_point":true})",
      "{" + app + "}," + point + R"(,"cursor_state":"x"}})",
      "{" + app + "}," + point +
          R"(,"cursor_state":{"cursor_position":0,"has_text_selected":false,"selected_text":"",)"
          R"("text_before_cursor":"","text_after_cursor":"","full_field_content":""},"surrounding_context":false}})",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string json = cases[i].json ? cases[i].json : built[i - 2];
    SCOPED_TRACE(json);
    auto r = serde::from_json<AppContext>(json);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(cases[i].expected), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("invalid type: ")) << r.error().message();
  }
}

TEST(AppContextJson, EnumerationsAlsoReadFromTheSingleKeyObjectForm) {
  auto r = serde::from_json<ActiveApp>(
      R"({"app_name":"a","bundle_id":"b","window_title":"w","app_type":{"WebBrowser":null}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->app_type, AppType::WebBrowser);
  EXPECT_FALSE(serde::from_json<ActiveApp>(
                   R"({"app_name":"a","bundle_id":"b","window_title":"w","app_type":{"Browser":null}})")
                   .has_value());
}

}  // namespace

// Scene inference from the captured context, the supplement each scene adds to the system
// message, and the chat scene's final-full-stop rule.

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/context/scene.hpp"
#include "core/prompts/prompts.hpp"
#include "core/text/unicode.hpp"

using namespace quorix_core::context;

namespace {

AppContext app(std::string name, std::string bundle, AppType type = AppType::NativeApp,
               std::optional<std::string> domain = std::nullopt) {
  AppContext c;
  c.active_app.app_name = std::move(name);
  c.active_app.bundle_id = std::move(bundle);
  c.active_app.app_type = type;
  if (domain) c.active_app.browser_context = BrowserContext{"Page", "https://" + *domain + "/", *domain};
  return c;
}

AppContext with_field(AppContext c, InputAreaType type) {
  c.text_insertion_point = TextInsertionPoint{};
  c.text_insertion_point->input_area_type = type;
  return c;
}

const char* name(Scene s) {
  switch (s) {
    case Scene::Code:
      return "Code";
    case Scene::Writing:
      return "Writing";
    case Scene::Communication:
      return "Communication";
    case Scene::General:
      return "General";
  }
  return "?";
}

TEST(InferScene, FirstMatchingRuleWins) {
  const struct {
    const char* label;
    AppContext context;
    Scene want;
  } cases[] = {
      {"code editor field inside a chat app",
       with_field(app("Slack", "com.acme.slack"), InputAreaType::CodeEditor), Scene::Code},
      {"other field types leave it to the app",
       with_field(app("Slack", "com.acme.slack"), InputAreaType::TextArea), Scene::Communication},
      {"chat site beats a code word in the browser's name",
       app("CodeBrowse", "org.acme.codebrowse", AppType::WebBrowser, "web.whatsapp.com"),
       Scene::Communication},
      {"unlisted site falls back to the app's code word",
       app("CodeBrowse", "org.acme.browse", AppType::WebBrowser, "news.acme.org"), Scene::Code},
      {"subdomain of a code site", app("Browser", "org.acme.browser", AppType::WebBrowser, "gist.github.com"),
       Scene::Code},
      {"same letters without the separating dot",
       app("Browser", "org.acme.browser", AppType::WebBrowser, "notgithub.com"), Scene::General},
      {"domain is lower-cased", app("Browser", "org.acme.browser", AppType::WebBrowser, "Docs.Google.COM"),
       Scene::Writing},
      {"document site", app("Browser", "org.acme.browser", AppType::WebBrowser, "acme.substack.com"),
       Scene::Writing},
      {"a page is only read for browsers", app("Finder", "com.acme.finder", AppType::NativeApp, "github.com"),
       Scene::General},
      {"browser without a page uses the app rules", app("Browser", "org.acme.browser", AppType::WebBrowser),
       Scene::General},
      {"code word in the name only", app("Zed", "dev.acme.editor"), Scene::Code},
      {"code word inside a longer identifier", app("Scanner", "com.acme.barcodes"), Scene::Code},
      {"mail in the bundle identifier", app("Post", "com.acme.mailclient"), Scene::Communication},
      {"writing word beats mail", app("Obsidian", "com.acme.mail"), Scene::Writing},
      {"code word beats mail", app("Post", "com.acme.mail.terminal"), Scene::Code},
      {"line matches inside a longer name", app("Timeline", "com.acme.planner"), Scene::Communication},
      {"app name is lower-cased", app("TELEGRAM", "org.acme.tg"), Scene::Communication},
      {"nothing matches", app("Calculator", "com.acme.calculator"), Scene::General},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(name(infer_scene(c.context)), name(c.want));
  }
}

TEST(MatchesAny, WholeHostOrDotSeparatedSubdomain) {
  constexpr std::array<std::string_view, 2> sites = {"github.com", "notion.so"};
  EXPECT_TRUE(matches_any("github.com", sites));
  EXPECT_TRUE(matches_any("a.b.notion.so", sites));
  EXPECT_FALSE(matches_any("mygithub.com", sites));
  EXPECT_FALSE(matches_any("github.com.evil.org", sites));
  EXPECT_FALSE(matches_any(".", sites));
  EXPECT_FALSE(matches_any("", sites));
}

TEST(ScenePromptSupplement, WritingAndCommunicationAppendTheirTrimmedParagraph) {
  const auto& set = quorix_core::prompts::prompts();
  const std::string writing = scene_prompt_supplement(Scene::Writing);
  const std::string chat = scene_prompt_supplement(Scene::Communication);
  EXPECT_EQ(writing, "\n" + std::string(quorix_core::text::trim(set.scene_writing_supplement)));
  EXPECT_EQ(chat, "\n" + std::string(quorix_core::text::trim(set.scene_communication_supplement)));
  EXPECT_GT(writing.size(), 1u);
  EXPECT_GT(chat.size(), 1u);
  EXPECT_NE(writing, chat);
  EXPECT_EQ(scene_prompt_supplement(Scene::Code), "");
  EXPECT_EQ(scene_prompt_supplement(Scene::General), "");
}

TEST(TrailingPunctuation, OnlyChatLosesOneFinalFullStop) {
  const struct {
    Scene scene;
    const char* in;
    const char* out;
  } cases[] = {
      {Scene::Communication, "好的。", "好的"},
      {Scene::Communication, "ok. ", "ok"},
      {Scene::Communication, "wait..", "wait."},
      {Scene::Communication, "great!", "great!"},
      {Scene::Communication, "see you \n", "see you \n"},
      {Scene::Communication, "done.\u3000", "done"},
      {Scene::Communication, ".", ""},
      {Scene::Communication, "  ", "  "},
      {Scene::Communication, "", ""},
      {Scene::Writing, "Done.", "Done."},
      {Scene::General, "好的。", "好的。"},
      {Scene::Code, "x = 1.", "x = 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.scene)) + " \"" + c.in + "\"");
    EXPECT_EQ(maybe_trim_trailing_punctuation(c.scene, c.in), c.out);
  }
}

}  // namespace

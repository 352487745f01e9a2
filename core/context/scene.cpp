#include "core/context/scene.hpp"

#include <algorithm>
#include <array>

#include "core/prompts/prompts.hpp"
#include "core/text/unicode.hpp"

namespace quorix_core::context {

namespace {

// Matched as substrings, so short words also match inside longer names ("code" in any
// identifier holding it, "line" in any name with those letters): a wide net is intended.
constexpr std::array<std::string_view, 26> kCodeWords = {
    "vscode",    "code",  "xcode",     "jetbrains",      "intellij",      "idea",     "pycharm", "webstorm",
    "goland",    "clion", "rustrover", "android-studio", "androidstudio", "terminal", "iterm",   "warp",
    "alacritty", "kitty", "hyper",     "cursor",         "sublime",       "vim",      "neovim",  "nvim",
    "emacs",     "zed"};
constexpr std::array<std::string_view, 12> kWritingWords = {"word",      "pages",     "notion",   "obsidian",
                                                            "bear",      "ulysses",   "typora",   "craft",
                                                            "scrivener", "ia-writer", "iawriter", "marktext"};
constexpr std::array<std::string_view, 17> kChatWords = {
    "slack", "wechat",  "weixin",      "telegram", "discord",  "teams",    "dingtalk", "feishu", "lark",
    "mail",  "outlook", "thunderbird", "messages", "imessage", "whatsapp", "line",     "qq"};

constexpr std::array<std::string_view, 8> kCodeSites = {
    "github.com",        "gitlab.com", "bitbucket.org",  "stackoverflow.com",
    "stackexchange.com", "codepen.io", "codesandbox.io", "replit.com"};
constexpr std::array<std::string_view, 5> kDocumentSites = {"docs.google.com", "notion.so", "notion.site",
                                                            "medium.com", "substack.com"};
constexpr std::array<std::string_view, 7> kChatSites = {
    "slack.com",       "discord.com",      "web.telegram.org",   "web.whatsapp.com",
    "mail.google.com", "outlook.live.com", "teams.microsoft.com"};

bool contains_any(std::string_view haystack, std::span<const std::string_view> words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return haystack.find(w) != std::string_view::npos; });
}

}  // namespace

bool matches_any(std::string_view domain, std::span<const std::string_view> sites) {
  return std::ranges::any_of(sites, [&](std::string_view site) {
    if (domain == site) return true;
    return domain.size() > site.size() && domain.ends_with(site) &&
           domain[domain.size() - site.size() - 1] == '.';
  });
}

Scene infer_scene(const AppContext& context) {
  const auto& point = context.text_insertion_point;
  if (point && point->input_area_type == InputAreaType::CodeEditor) return Scene::Code;

  const ActiveApp& app = context.active_app;
  if (app.app_type == AppType::WebBrowser && app.browser_context) {
    const std::string domain = text::to_lower(app.browser_context->domain);
    if (matches_any(domain, kCodeSites)) return Scene::Code;
    if (matches_any(domain, kDocumentSites)) return Scene::Writing;
    if (matches_any(domain, kChatSites)) return Scene::Communication;
  }

  const std::string bundle = text::to_lower(app.bundle_id);
  const std::string name = text::to_lower(app.app_name);
  const auto either = [&](std::span<const std::string_view> words) {
    return contains_any(bundle, words) || contains_any(name, words);
  };
  if (either(kCodeWords)) return Scene::Code;
  if (either(kWritingWords)) return Scene::Writing;
  if (either(kChatWords)) return Scene::Communication;
  return Scene::General;
}

std::string scene_prompt_supplement(Scene scene) {
  const auto& set = prompts::prompts();
  switch (scene) {
    case Scene::Writing:
      return "\n" + std::string(text::trim(set.scene_writing_supplement));
    case Scene::Communication:
      return "\n" + std::string(text::trim(set.scene_communication_supplement));
    case Scene::Code:
    case Scene::General:
      break;
  }
  return {};
}

std::string maybe_trim_trailing_punctuation(Scene scene, std::string_view text) {
  if (scene != Scene::Communication) return std::string(text);
  const std::string_view trimmed = text::trim_end(text);
  for (std::string_view stop : {std::string_view("."), std::string_view("。")})
    if (trimmed.ends_with(stop)) return std::string(trimmed.substr(0, trimmed.size() - stop.size()));
  return std::string(text);
}

}  // namespace quorix_core::context

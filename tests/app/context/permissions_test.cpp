#include "app/context/permissions.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/context/window_table.hpp"

namespace {

using namespace quorix_app::context;

TEST(CommandPermissions, TableShape) {
  const auto& t = command_permissions();
  EXPECT_FALSE(t.check_app_commands);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.module_scopes.empty());
  std::set<std::string> modules;
  std::size_t grants = 0, patterns = 0;
  for (const auto& [key, list] : t.allowed) {
    modules.insert(key.substr(0, key.find('|')));
    ASSERT_FALSE(list.empty()) << key;
    grants += list.size();
    for (const auto& g : list) {
      EXPECT_TRUE(g.origin.local) << key;
      EXPECT_TRUE(g.webview_patterns.empty()) << key;
      EXPECT_EQ(g.scope.has_value(), key == "shell|open") << key;
      patterns += g.window_patterns.size();
    }
  }
  EXPECT_EQ(t.allowed.size(), 122u);
  EXPECT_EQ(modules.size(), 14u);
  EXPECT_EQ(grants, 153u);
  EXPECT_EQ(patterns, 1530u);
  EXPECT_EQ(t.allowed.at("window|is_visible").size(), 2u);
  EXPECT_EQ(t.allowed.at("window|show").size(), 1u);
  EXPECT_EQ(t.allowed.at("dialog|message").size(), 3u);
  EXPECT_EQ(t.allowed.at("notification|notify").size(), 2u);

  ASSERT_EQ(t.scopes.size(), 1u);
  const auto& scope = t.scopes.at(kShellOpenScope);
  ASSERT_EQ(scope.allow.size(), 5u);
  EXPECT_EQ(scope.allow[0], (nlohmann::json{{"url", "https://*"}}));
  EXPECT_EQ(scope.allow[4], (nlohmann::json{{"url", "x-apple.systempreferences:**"}}));
  EXPECT_TRUE(scope.deny.empty());
}

// Every window of the window table shares the granted set.
TEST(CommandPermissions, EveryWindowSharesTheSet) {
  for (const auto& w : window_table())
    for (const char* op : {"plugin:window|show", "plugin:window|hide", "plugin:window|start_dragging",
                           "plugin:process|restart", "plugin:updater|download_and_install"})
      EXPECT_TRUE(is_allowed(w.label, op)) << w.label << " " << op;
}

struct Case {
  const char* window;
  const char* call;
  bool local;
  bool allowed;
};

TEST(CommandPermissions, Decisions) {
  const Case cases[] = {
      // Granted operations, including the two labels no window carries.
      {"hub", "plugin:window|show", true, true},
      {"onboarding", "plugin:window|set_focus", true, true},
      {"assistant-panel", "plugin:event|emit", true, true},
      {"meeting-mini", "plugin:shell|open", true, true},
      {"card-window", "plugin:dialog|open", true, true},
      // Operations outside the set, for every window.
      {"hub", "plugin:window|set_size", true, false},
      {"hub", "plugin:window|set_position", true, false},
      {"hub", "plugin:window|set_title", true, false},
      {"floating-bar", "plugin:window|set_always_on_top", true, false},
      {"hub", "plugin:process|exit", true, false},
      {"hub", "plugin:shell|execute", true, false},
      {"hub", "plugin:shell|spawn", true, false},
      {"hub", "plugin:autostart|enable", true, false},
      {"hub", "plugin:deep-link|get_current", true, false},
      {"hub", "plugin:dialog|save", true, false},
      {"hub", "plugin:window|no_such_operation", true, false},
      {"hub", "plugin:", true, false},
      // Keys are exact: no case folding, no partial match.
      {"hub", "plugin:Window|show", true, false},
      {"hub", "plugin:window|show ", true, false},
      {"hub", "plugin:window|sho", true, false},
      // A label outside the set gets no host operation...
      {"settings", "plugin:window|show", true, false},
      {"Hub", "plugin:window|show", true, false},
      {"hub*", "plugin:window|show", true, false},
      // ...but program commands from local pages always go on to the dispatcher.
      {"settings", "session_begin", true, true},
      {"hub", "no_such_command", true, true},
      // Pages that are not ours get nothing.
      {"hub", "plugin:window|show", false, false},
      {"hub", "session_begin", false, false},
  };
  for (const auto& c : cases) {
    auto d = authorize(command_permissions(), c.call,
                       CallSite{c.window, c.window, c.local, "https://evil.example"});
    EXPECT_EQ(d.allowed, c.allowed) << c.window << " " << c.call << " local=" << c.local;
    EXPECT_EQ(d.own_command, !std::string_view(c.call).starts_with("plugin:")) << c.call;
    if (d.allowed) {
      EXPECT_TRUE(d.error.empty());
    } else {
      EXPECT_EQ(d.error, std::string(c.call) + " not allowed by the permission list");
    }
  }
}

TEST(CommandPermissions, MatchedGrantsCarryTheirScope) {
  const auto& t = command_permissions();
  auto d = authorize(t, "plugin:window|is_visible", CallSite::local("hub"));
  EXPECT_EQ(d.grants.size(), 2u);
  auto open = authorize(t, "plugin:shell|open", CallSite::local("hub"));
  ASSERT_EQ(open.grants.size(), 1u);
  EXPECT_EQ(open.grants[0]->scope, kShellOpenScope);
}

TEST(CommandPermissions, DeniedEntryWinsOverAGrant) {
  auto t = build_command_permissions();
  CommandGrant deny;
  deny.window_patterns = {"floating-*"};
  t.denied["window|show"].push_back(deny);
  EXPECT_FALSE(authorize(t, "plugin:window|show", CallSite::local("floating-bar")).allowed);
  EXPECT_TRUE(authorize(t, "plugin:window|show", CallSite::local("hub")).allowed);
}

TEST(ShellOpen, OnlyWebPagesAndSettingsPanes) {
  const auto& t = command_permissions();
  auto d = authorize(t, "plugin:shell|open", CallSite::local("hub"));
  ASSERT_TRUE(d.allowed);
  struct UrlCase {
    const char* url;
    bool allowed;
  };
  const UrlCase urls[] = {
      {"https://quorix.example", true},
      {"https://quorix.example/docs/page?x=1#top", true},
      {"http://127.0.0.1:8080/", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"-e", false},
      {"javascript:alert(1)", false},
      {"ftp://files.example", false},
      {"HTTPS://quorix.example", false},
      {" https://quorix.example", false},
      {"mailto:someone@example.com", false},
      {"", false},
  };
  for (const auto& u : urls) EXPECT_EQ(shell_open_allowed(t, d.grants, u.url), u.allowed) << u.url;
  // Without the scoped grant nothing may be opened.
  EXPECT_FALSE(shell_open_allowed(t, {}, "https://quorix.example"));
}

TEST(Wildcard, Matching) {
  struct W {
    const char* pattern;
    const char* text;
    bool match;
  };
  const W cases[] = {
      {"hub", "hub", true},
      {"hub", "hubs", false},
      {"hub", "hu", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"**", "a/b/c", true},
      {"https://*", "https://a.b", true},
      {"https://*", "https://a.b/c", false},
      {"https://**", "https://a.b/c/d", true},
      {"meeting-*", "meeting-mini", true},
      {"meeting-*", "meetings", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"*.js", "app.js", true},
      {"*.js", "dir/app.js", false},
      {"**.js", "dir/app.js", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace

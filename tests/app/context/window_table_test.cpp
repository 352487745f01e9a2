#include "app/context/window_table.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/context/application_context.hpp"
#include "app/context/version.hpp"

namespace {

using namespace quorix_app::context;

struct Row {
  const char* label;
  const char* route;
  const char* title;
  double w, h;
  bool decorations, transparent, clear_background, on_top, skip_taskbar, focus, resizable, shadow;
  TitleBarStyle style;
};

// The whole table, in creation order.
const Row kExpected[] = {
    {"hub", "/", "", 1200, 812, true, false, false, false, false, true, true, true, TitleBarStyle::Overlay},
    {"floating-bar", "/#/floating-bar", "Quorix Status", 280, 90, false, true, true, true, true, false, true,
     false, TitleBarStyle::Standard},
    {"card-window", "/#/card", "Quorix Card", 320, 280, false, true, true, true, true, false, false, false,
     TitleBarStyle::Standard},
    {"avatar-window", "/#/avatar", "Quorix Avatar", 360, 520, false, true, true, true, true, false, true,
     false, TitleBarStyle::Standard},
    {"meeting-mini", "/#/meetings/mini", "Quorix Meeting Mini", 360, 104, false, true, true, true, true,
     false, false, false, TitleBarStyle::Standard},
    {"meeting-highlight", "/#/meetings/highlight", "Quorix Meeting Highlights", 340, 380, false, true, true,
     true, true, true, false, true, TitleBarStyle::Standard},
    {"meeting-live-caption", "/#/meetings/live-caption", "Quorix Live Caption", 680, 56, false, true, true,
     true, true, false, false, false, TitleBarStyle::Standard},
    {"meeting-detect-tip", "/#/meetings/detect-tip", "Quorix Meeting Detect", 360, 120, false, true, true,
     true, true, false, false, true, TitleBarStyle::Standard},
};

TEST(WindowTable, EveryRowInOrderWithItsFlags) {
  auto table = window_table();
  ASSERT_EQ(table.size(), std::size(kExpected));
  std::set<std::string> labels;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& w = table[i];
    const auto& e = kExpected[i];
    SCOPED_TRACE(e.label);
    labels.insert(std::string(w.label));
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.route, e.route);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.w);
    EXPECT_EQ(w.height, e.h);
    EXPECT_EQ(w.decorations, e.decorations);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.background_color.has_value(), e.clear_background);
    if (w.background_color) {
      EXPECT_EQ(*w.background_color, (Rgba{0, 0, 0, 0}));
    }
    EXPECT_EQ(w.always_on_top, e.on_top);
    EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
    EXPECT_EQ(w.focus, e.focus);
    EXPECT_EQ(w.resizable, e.resizable);
    EXPECT_EQ(w.shadow, e.shadow);
    EXPECT_EQ(w.title_bar_style, e.style);
    // Shared by all: created at start-up, hidden, with the usual window buttons.
    EXPECT_TRUE(w.create_at_startup);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_bottom ||
                 w.visible_on_all_workspaces);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focusable && w.drag_drop_enabled);
    EXPECT_EQ(find_window(w.label), &w);
  }
  EXPECT_EQ(labels.size(), table.size());
}

TEST(WindowTable, SizeLimitsAndPositions) {
  const auto* hub = find_window("hub");
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->min_width, 960);
  EXPECT_EQ(hub->min_height, 640);
  const auto* avatar = find_window("avatar-window");
  ASSERT_NE(avatar, nullptr);
  EXPECT_EQ(avatar->x, -10000);
  EXPECT_EQ(avatar->y, -10000);
  for (const auto& w : window_table()) {
    if (&w != hub) {
      EXPECT_FALSE(w.min_width || w.min_height) << w.label;
    }
    if (&w != avatar) {
      EXPECT_FALSE(w.x || w.y) << w.label;
    }
  }
  // Labels the permission table names but no window carries, and near misses.
  for (const char* label : {"onboarding", "assistant-panel", "Hub", "hub ", ""})
    EXPECT_EQ(find_window(label), nullptr) << label;
}

TEST(Identity, NameVersionAndPackageRecord) {
  EXPECT_EQ(kIdentity.product_name, "Quorix");
  EXPECT_EQ(kIdentity.identifier, "com.quorix.desktop");
  EXPECT_FALSE(kIdentity.main_binary_name);
  auto p = build_package_record();
  EXPECT_EQ(p.name, kIdentity.product_name);
  EXPECT_EQ(p.version, SemanticVersion(0, 3, 26));
  EXPECT_TRUE(p.version.pre_release().empty() && p.version.build().empty());
  EXPECT_EQ(p.version.to_string(), kIdentity.version);
  EXPECT_EQ(p.library_name, "quorix_app");
  EXPECT_TRUE(p.authors.empty());
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version sorts strictly before the next.
  const char* ascending[] = {"0.3.9",       "0.3.26-alpha",  "0.3.26-alpha.1", "0.3.26-alpha.beta",
                             "0.3.26-beta", "0.3.26-beta.2", "0.3.26-beta.11", "0.3.26-rc.1",
                             "0.3.26",      "0.3.27",        "0.4.0",          "1.0.0",
                             "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemanticVersion::parse(ascending[i]);
    auto b = SemanticVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*SemanticVersion::parse("0.3.26+build.7"), *SemanticVersion::parse("0.3.26"));
  EXPECT_EQ(SemanticVersion::parse("1.2.3-rc.1+sha.abc")->to_string(), "1.2.3-rc.1+sha.abc");
}

TEST(SemanticVersion, RefusesMalformedText) {
  for (const char* bad : {"", "0.3", "0.3.26.1", "v0.3.26", "0.03.26", "0.3.-1", "0.3.26-", "0.3.26-01",
                          "0.3.26-a..b", "0.3.26+", "0.3.26+a_b", "1.2.3 ", "99999999999999999999.0.0"}) {
    auto v = SemanticVersion::parse(bad);
    EXPECT_FALSE(v) << '"' << bad << '"';
    if (!v) {
      EXPECT_NE(v.error().find(bad), std::string::npos) << v.error();
    }
  }
}

TEST(ApplicationContext, AssemblesEveryPart) {
  FrontendFileTable empty;
  auto ctx = build_application_context(empty, make_updater_settings("https://updates.example"));
  EXPECT_EQ(ctx.frontend_files, &empty);
  EXPECT_EQ(ctx.windows.data(), window_table().data());
  EXPECT_EQ(ctx.settings.plugins.deep_link.desktop_schemes, std::vector<std::string>{"quorix"});
  EXPECT_EQ(ctx.settings.plugins.updater.endpoint,
            "https://updates.example/api/releases/update/{{target}}/{{arch}}");
  EXPECT_FALSE(ctx.settings.security.content_security_policy);
  EXPECT_FALSE(ctx.settings.security.dev_content_security_policy);
  EXPECT_FALSE(ctx.settings.security.local_file_protocol);
  EXPECT_EQ(ctx.permissions.allowed.size(), 122u);
  EXPECT_EQ(ctx.package.version, SemanticVersion(0, 3, 26));
  // The default window icon: 32 x 32 RGBA, a shape on a clear background (corners see through).
  ASSERT_EQ(ctx.default_window_icon.size(), 4096u);
  EXPECT_EQ(ctx.default_window_icon[3], 0);
  EXPECT_EQ(ctx.default_window_icon[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace

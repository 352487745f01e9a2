#include "app/framework/gtk_tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/framework/gtk_window_host.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::gtk_host {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kTrayLog = "quorix_app::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// "CmdOrCtrl+," → Control and the comma key.
bool accelerator_of(std::string_view text, guint& key, GdkModifierType& mods) {
  constexpr std::string_view kCommand = "CmdOrCtrl+";
  if (!text.starts_with(kCommand) || text.size() != kCommand.size() + 1) return false;
  key = gdk_unicode_to_keyval(static_cast<unsigned char>(text.back()));
  if (key >= 'A' && key <= 'Z') key = key - 'A' + 'a';
  mods = GDK_CONTROL_MASK;
  return true;
}

// The library stands in an XEmbed status icon while no status area is on the bus, and drops it
// when one appears without letting go of the icon theme's change signal: the next change of the
// theme (such as our own icon being installed) then reads the freed icon. Without a status area
// Quorix shows no tray at all, so its indicator makes no stand-in.
GtkStatusIcon* no_stand_in(AppIndicator*) { return nullptr; }
void no_stand_in_to_drop(AppIndicator*, GtkStatusIcon*) {}

void indicator_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  indicator_class->fallback = no_stand_in;
  indicator_class->unfallback = no_stand_in_to_drop;
}

GType indicator_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(APP_INDICATOR_TYPE, "QuorixStatusIndicator", parent.class_size,
                                         indicator_class_init, parent.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

}  // namespace

struct StatusTray::Impl {
  AppIndicator* indicator = nullptr;
  GtkAccelGroup* accelerators = nullptr;
  Chosen chosen;
  // The watch on the status area's name. The indicator registers itself with every watcher
  // that takes the name (a panel that starts after the application, or comes back after a
  // restart); the watch only tells the log.
  guint watch = 0;
  bool answered = false;  // the bus said once whether a watcher is there
  bool shown = false;     // a watcher took the item once

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->answered = true;
    if (impl->shown) {
      log::debug(kTrayLog, "the status area is back ({}); the tray icon registers again", owner);
      return;
    }
    impl->shown = true;
    log::info(kTrayLog, "tray icon registered with the status area ({})", owner);
  }

  static void on_watcher_vanished(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->answered) {
      impl->answered = true;
      log::warn(kTrayLog,
                "no status-notifier host on the session bus{}; the tray icon appears once one starts",
                bus ? "" : " (no session bus)");
    } else {
      log::debug(kTrayLog, "the status area went away; the tray icon waits for it");
    }
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // A check item toggles itself when chosen; the menu that follows says what is checked.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorix-id"));
    // Acted on after the menu's own handling: the choice may replace this very menu.
    if (id && impl->chosen) post_later([chosen = impl->chosen, id = std::string(id)] { chosen(id); });
  }

  GtkWidget* build(const std::vector<platform::MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const auto& entry : items) {
      GtkWidget* widget = nullptr;
      switch (entry.kind) {
        case platform::MenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case platform::MenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
          break;
        case platform::MenuItem::Kind::Submenu:
          widget = gtk_menu_item_new_with_label(entry.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(entry.children));
          break;
        case platform::MenuItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(entry.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, entry.enabled);
      if (entry.kind != platform::MenuItem::Kind::Separator &&
          entry.kind != platform::MenuItem::Kind::Submenu) {
        g_object_set_data_full(G_OBJECT(widget), "quorix-id", g_strdup(entry.id.c_str()), g_free);
        // Connected after the check state is set, so building the menu chooses nothing.
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      }
      guint key = 0;
      GdkModifierType mods{};
      if (accelerator_of(entry.accelerator, key, mods))
        gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
  }
};

std::unique_ptr<StatusTray> StatusTray::start(std::string_view id, std::string_view title,
                                              const std::filesystem::path& theme_path,
                                              std::string_view icon_name, Chosen chosen) {
  auto impl = std::make_shared<Impl>();
  impl->chosen = std::move(chosen);
  post([impl, id = std::string(id), title = std::string(title), theme = theme_path.string(),
        icon = std::string(icon_name)] {
    impl->accelerators = gtk_accel_group_new();
    impl->indicator =
        APP_INDICATOR(g_object_new(indicator_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                   "icon-name", icon.c_str(), "icon-theme-path", theme.c_str(), nullptr));
    app_indicator_set_title(impl->indicator, title.c_str());
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl->watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, impl.get(), nullptr);
  });
  return std::unique_ptr<StatusTray>(new StatusTray(std::move(impl)));
}

StatusTray::~StatusTray() {
  post([impl = impl_] {
    if (impl->watch) g_bus_unwatch_name(impl->watch);
    impl->watch = 0;
    if (impl->indicator) g_object_unref(impl->indicator);
    if (impl->accelerators) g_object_unref(impl->accelerators);
    impl->indicator = nullptr;
    impl->accelerators = nullptr;
  });
}

void StatusTray::set_menu(std::vector<platform::MenuItem> menu) {
  post([impl = impl_, menu = std::move(menu)] {
    if (!impl->indicator) return;
    GtkWidget* built = impl->build(menu);
    app_indicator_set_menu(impl->indicator, GTK_MENU(built));
  });
}

}  // namespace quorix_app::gtk_host

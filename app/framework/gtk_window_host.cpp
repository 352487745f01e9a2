#include "app/framework/gtk_window_host.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/context/window_table.hpp"
#include "app/framework/gl_free_views.hpp"
#include "app/framework/window_system.hpp"
#include "app/framework/windows.hpp"
#include "app/platform/session.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::gtk_host {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kGtkLog = "quorix_app::gtk";

std::thread::id gtk_thread;
WindowSystem window_system = WindowSystem::NoDisplay;
// The variables of gl_free_views.hpp this process set; taken back once the views exist.
std::vector<std::string> gl_free_variables;

// The windows that float over the user's work: above every other window, off the taskbar, or
// never focused. On a compositor with layer shell they are layer surfaces.
bool floats_above(const context::WindowSpec& spec) {
  return spec.always_on_top || spec.skip_taskbar || !spec.focus;
}

int clamp_to_int(double value) {
  return static_cast<int>(std::clamp<double>(std::round(value), INT_MIN, INT_MAX));
}

// The web process checks its own memory this often, and releases caches once its footprint
// passes the thresholds of this limit (a third of it: caches; half: everything it can). The
// pages of every window together need about 200 MB.
constexpr double kMemoryPollSeconds = 60;
constexpr unsigned kWebProcessMemoryLimitMiB = 400;

// One context for every view: a document-viewer cache (the pages come from a loopback server
// and are never browsed back and forth) and the web process's own memory watch.
WebKitWebContext* make_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// The pages use no service worker. One that a page registered in our origin would run in every
// later page of that origin, even of the next run: a program that held the bridge's port while
// a view (re)loaded could leave its code there. So no page of ours can register one.
void disable_service_workers(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "ServiceWorkers")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

struct Task {
  std::function<void()> run;
};

gboolean run_task(gpointer data) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  task->run();
  return G_SOURCE_REMOVE;
}

// What a query asks of the GTK thread; a loop that does not answer within the limit gets the
// fallback, so no caller hangs on a stopped loop.
template <typename Value>
Value ask(std::function<Value()> query, Value fallback) {
  if (std::this_thread::get_id() == gtk_thread) return query();
  auto answer = std::make_shared<std::promise<Value>>();
  auto future = answer->get_future();
  post([answer, query = std::move(query)] { answer->set_value(query()); });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return fallback;
  return future.get();
}

GdkPixbuf* pixbuf_of(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* result = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    result = gdk_pixbuf_loader_get_pixbuf(loader);
    if (result) g_object_ref(result);
  }
  g_object_unref(loader);
  return result;
}

// The part of an address after "#": where a page's router is; never the token.
std::string fragment_of(const char* uri) {
  if (!uri) return {};
  std::string_view u(uri);
  auto hash = u.find('#');
  return hash == std::string_view::npos ? std::string("#/") : std::string(u.substr(hash));
}

}  // namespace

struct GtkWindows::Impl {
  struct Window {
    std::string label;
    const context::WindowSpec* spec = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    Impl* owner = nullptr;
    std::vector<std::string> dragged;  // the files of the drag over the window, as paths
    bool drop_pending = false;
    // A layer surface: placed by its output and its margins from that output's top left corner.
    bool layer = false;
    GdkMonitor* layer_monitor = nullptr;
    // The watch over the page's load (see load()), and how often it was loaded again.
    guint load_watch = 0;
    unsigned load_retries = 0;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
      if (load_watch) g_source_remove(load_watch);
    }

    void hand_over_drop() {
      drop_pending = false;
      auto paths = std::exchange(dragged, {});
      if (!paths.empty() && owner->options.files_dropped)
        owner->options.files_dropped(label, std::move(paths));
    }
  };

  WindowHost& records;
  HostOptions options;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // The windows handed to automation sessions, in the order they were asked for.
  std::vector<std::string> automated;
  // Under automation the pages load once the session has started: a web process that was
  // already running when the session attached to it crashed.
  bool pages_wanted = false;
  bool session_started = false;
  // The launch's permission to take the focus, for the next window that takes it (GTK thread).
  std::string activation_token;

  void load_all() {
    pages_wanted = true;
    if (options.allow_automation && !session_started) return;
    for (auto& [label, w] : windows) load(*w);
  }
  std::string page_origin;  // "http://127.0.0.1:P/": the only place a view may go

  Impl(WindowHost& r, HostOptions o) : records(r), options(std::move(o)) {}

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Runs `change` on the window with `label` on the GTK thread.
  void on_window(std::string_view label, std::function<void(Window&)> change) {
    post([this, label = std::string(label), change = std::move(change)] {
      if (auto* w = find(label)) change(*w);
    });
  }

  static GdkWindowTypeHint type_hint_of(context::WindowType type) {
    switch (type) {
      case context::WindowType::Utility:
        return GDK_WINDOW_TYPE_HINT_UTILITY;
      case context::WindowType::Notification:
        return GDK_WINDOW_TYPE_HINT_NOTIFICATION;
      case context::WindowType::Normal:
        break;
    }
    return GDK_WINDOW_TYPE_HINT_NORMAL;
  }

  void build() {
    GdkPixbuf* icon = pixbuf_of(options.icon_png);
    if (icon) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    GdkScreen* screen = gdk_screen_get_default();
    web_context = make_web_context();
    g_signal_connect(web_context, "initialize-notification-permissions",
                     G_CALLBACK(on_initialize_notification_permissions), this);
    if (options.allow_automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
      log::warn(kGtkLog, "automation allowed: a WebDriver session may drive every window");
    }
    WebKitWebView* first = nullptr;
    for (const auto& spec : context::window_table()) {
      auto w = std::make_unique<Window>();
      w->label = std::string(spec.label);
      w->spec = &spec;
      w->owner = this;
      auto* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      w->window = win;
      gtk_window_set_title(win, windows::window_title_for({}, spec.title).c_str());
      // WM_WINDOW_ROLE: the window's label, which stays when its title follows the page.
      gtk_window_set_role(win, std::string(spec.label).c_str());
      gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
      if (spec.min_width || spec.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(spec.min_width.value_or(0));
        hints.min_height = static_cast<int>(spec.min_height.value_or(0));
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
      }
      if (spec.x && spec.y) gtk_window_move(win, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
      gtk_window_set_decorated(win, spec.decorations);
      // Before the window is realized: GDK writes the type when it creates the X window.
      gtk_window_set_type_hint(win, type_hint_of(spec.type));
      gtk_window_set_resizable(win, spec.resizable);
      gtk_window_set_keep_above(win, spec.always_on_top);
      gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
      gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
      // A window that may not take focus says so to the window manager (WM_HINTS input false),
      // neither when it is shown nor when it is clicked.
      gtk_window_set_accept_focus(win, spec.focus);
      gtk_window_set_focus_on_map(win, spec.focus);
      if (window_system == WindowSystem::LayerShell && floats_above(spec)) make_layer_surface(*w);
      // A window is see-through only where a compositing manager blends it with what lies below.
      // Without one nothing clears what a transparent page once drew, and an old label stays
      // visible under the new one; such a window is drawn on black, which is what the desktop
      // would show through it anyway.
      const bool see_through = spec.transparent && gdk_screen_is_composited(screen);
      if (see_through) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
          gtk_widget_set_visual(GTK_WIDGET(win), rgba);
        gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
      }

      // Related views share the first view's web process, so each window adds little memory.
      // Under automation every view must say so when it is made: a session drives only views
      // built that way. A related view takes it from the first.
      const gboolean automation = options.allow_automation ? TRUE : FALSE;
      auto* view = WEBKIT_WEB_VIEW(first ? webkit_web_view_new_with_related_view(first)
                                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                        "is-controlled-by-automation", automation, nullptr));
      if (!first) first = view;
      w->view = view;
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_enable_media_stream(settings, TRUE);
      webkit_settings_set_enable_developer_extras(settings, FALSE);
      webkit_settings_set_enable_page_cache(settings, FALSE);
      disable_service_workers(settings);
      // No view is composited: each page is painted in the web process and handed over in
      // shared memory, the avatar's WebGL included (the web process draws it into the page with
      // its own GL). Related views share one WebKitSettings, so this holds for every view; the
      // application process then needs no GL at all (gl_free_views.hpp).
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      if (spec.transparent) {
        GdkRGBA background{0, 0, 0, see_through ? 0.0 : 1.0};
        webkit_web_view_set_background_color(view, &background);
      }
      // A window that may not be resized takes its size from what its view asks for. So does a
      // layer surface: the compositor gives it the size it asks for, and a web view that asks
      // for none is never drawn there.
      if (!spec.resizable || w->layer)
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.width),
                                    static_cast<int>(spec.height));
      gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
      gtk_widget_show(GTK_WIDGET(view));

      g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
      g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
      g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
      g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), w.get());
      g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
      g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), w.get());
      g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
      g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), w.get());
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
      g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w.get());
      g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), w.get());
      g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), w.get());
      g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
      g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());

      // The X window exists from now on, hidden, with every hint written.
      gtk_widget_realize(GTK_WIDGET(win));
      write_hints_before_map(*w);
      windows.emplace(w->label, std::move(w));
    }
  }

  // Before the window is realized. The overlay layer is above every application window, full
  // screen ones included; a window that never takes the focus gets no keyboard at all, and one
  // that may (the meeting highlights) gets it when the user clicks it.
  static void make_layer_surface(Window& w) {
    GtkWindow* win = w.window;
    gtk_layer_init_for_window(win);
    gtk_layer_set_namespace(win, ("quorix-" + w.label).c_str());
    gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(
        win, w.spec->focus ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    w.layer = true;
    // On a known output from the start (the first one unless the table places the window), so
    // the first move changes only its margins and does not remap it.
    place_layer_surface(w, w.spec->x.value_or(0), w.spec->y.value_or(0));
  }

  // A position on the desktop (logical pixels) as the output that holds it, or the nearest one,
  // and the margins from that output's corner. A place outside every output stays outside.
  static void place_layer_surface(Window& w, double x, double y) {
    const int left = clamp_to_int(x), top = clamp_to_int(y);
    GdkRectangle area{};
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(w.window)), left, top);
    if (monitor) {
      gdk_monitor_get_geometry(monitor, &area);
      // A new output remaps the surface: only when it changes.
      if (monitor != w.layer_monitor) gtk_layer_set_monitor(w.window, monitor);
      w.layer_monitor = monitor;
    }
    gtk_layer_set_margin(w.window, GTK_LAYER_SHELL_EDGE_LEFT, clamp_to_int(double(left) - area.x));
    gtk_layer_set_margin(w.window, GTK_LAYER_SHELL_EDGE_TOP, clamp_to_int(double(top) - area.y));
  }

  // GTK writes the focus and state hints only when it maps a window; a hidden window should
  // already say what it is (EWMH lets a client set its state before the first map).
  static void write_hints_before_map(Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    const ::Window xid = GDK_WINDOW_XID(gdk);
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = w.spec->focus ? True : False;
    hints.initial_state = NormalState;
    XSetWMHints(display, xid, &hints);
    std::vector<Atom> states;
    if (w.spec->always_on_top) states.push_back(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
    if (w.spec->skip_taskbar) {
      states.push_back(XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False));
      states.push_back(XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False));
    }
    if (!states.empty())
      XChangeProperty(display, xid, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                      static_cast<int>(states.size()));
  }

  void load(Window& w) {
    const std::string url = options.page_url ? options.page_url(w.label) : std::string();
    if (url.empty()) return;
    if (page_origin.empty()) {
      // "http://127.0.0.1:P/?label=…": everything up to the path.
      auto slash = url.find('/', url.find("//") + 2);
      page_origin = url.substr(0, slash == std::string::npos ? url.size() : slash + 1);
    }
    webkit_web_view_load_uri(w.view, url.c_str());
    // A WebDriver session drives the views' loads itself; a load behind its back ends it.
    if (!options.allow_automation) watch_load(w);
  }

  // A page of our own loads in well under a second. Under heavy load a web process has been
  // seen to leave every page it took over half-loaded, never running a script, and without an
  // error: such a page is loaded again, after a longer wait each time.
  static constexpr unsigned kLoadLimitSeconds = 10;
  static constexpr unsigned kLoadRetries = 3;

  // How long the load after `retries` loads again may take: doubled each time.
  static unsigned load_limit_seconds(unsigned retries) { return kLoadLimitSeconds << retries; }

  static void watch_load(Window& w) {
    if (w.load_watch) g_source_remove(w.load_watch);
    w.load_watch = g_timeout_add_seconds(load_limit_seconds(w.load_retries), on_load_overdue, &w);
  }

  static gboolean on_load_overdue(gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->load_watch = 0;
    if (w->load_retries >= kLoadRetries) {
      log::error(kGtkLog, "the page of window {} did not load after {} tries; the window stays empty",
                 w->label, w->load_retries + 1);
      return G_SOURCE_REMOVE;
    }
    log::warn(kGtkLog, "the page of window {} did not finish loading within {} s; loading it again", w->label,
              load_limit_seconds(w->load_retries));
    ++w->load_retries;
    w->owner->load(*w);
    return G_SOURCE_REMOVE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !w->load_watch) return;
    g_source_remove(w->load_watch);
    w->load_watch = 0;
    w->load_retries = 0;
  }

  // Only the error is written: the page's address carries the bridge's token.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
      log::warn(kGtkLog, "the page of window {} failed to load: {}", w->label, error->message);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The close button never destroys a window: what it does is the application's decision.
    if (w->owner->options.close_requested) w->owner->options.close_requested(w->label);
    return TRUE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Only an X11 window learns where it is. On Wayland (a layer surface or a plain window) GTK
    // knows no position to report, and the record keeps the place the application gave it.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gtk_widget_get_visible(widget) || !gdk || !GDK_IS_X11_WINDOW(gdk)) return FALSE;
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    w->owner->records.native_moved(w->label, x, y);
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->owner->records.native_focus_changed(w->label, true);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->owner->records.native_focus_changed(w->label, false);
    return FALSE;
  }

  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    log::warn(kGtkLog, "the web process of window {} ended ({}); reloading its page", w->label,
              reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
              : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                   : "ended by the application");
    // A new web process starts with the load; the window stays as it was (shown or hidden).
    post([w] { w->owner->load(*w); });
  }

  // A view stays on the application's own pages: any other address is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string& origin = w->owner->page_origin;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && !origin.empty() &&
        std::string_view(uri).starts_with(origin))
      return FALSE;
    log::warn(kGtkLog, "window {} may not open another address", w->label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(context::kIdentity.product_name).c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(context::kIdentity.version).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    impl->automated.clear();
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), impl);
    if (!impl->session_started) {
      impl->session_started = true;
      if (impl->pages_wanted) impl->load_all();
    }
    log::info(kGtkLog, "automation session {} started", webkit_automation_session_get_id(session));
  }

  // A session's browsing context is one of the application's own windows: the hub first, then
  // each other window in the table's order. The application makes no window of its own for it.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto handed = [impl](std::string_view label) {
      return std::find(impl->automated.begin(), impl->automated.end(), label) != impl->automated.end();
    };
    Window* next = nullptr;
    if (!handed(windows::kHub)) next = impl->find(windows::kHub);
    for (const auto& spec : context::window_table()) {
      if (next) break;
      if (!handed(spec.label)) next = impl->find(spec.label);
    }
    if (!next) return nullptr;
    impl->automated.push_back(next->label);
    return next->view;
  }

  // The application's own pages may notify without asking: the views have no browser prompt
  // that could put the question to the user. Asked for before each web process starts.
  static void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string url = impl->options.page_url ? impl->options.page_url("hub") : std::string();
    if (url.empty()) return;
    WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(url.c_str());
    GList* allowed = g_list_append(nullptr, own);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(own);
  }

  // The pages record their voice with the microphone (the first-run check, the meeting recorder)
  // and tell the user of work that ended while they looked elsewhere (meeting notes, scheduled
  // tasks) through the desktop's notifications. Only the application's own pages load here.
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
        webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
        !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    log::info(kGtkLog, "window {} shows {}", w->label, fragment_of(webkit_web_view_get_uri(view)));
  }

  // The window's title follows its page's, in the interface's language.
  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* page = webkit_web_view_get_title(view);
    std::string title = windows::window_title_for(page ? page : "", w->spec->title);
    gtk_window_set_title(w->window, title.c_str());
    w->owner->records.native_title_changed(w->label, std::move(title));
  }

  // The engine's own alert, confirm and prompt windows are titled with the page's address,
  // token included; the pages ask their questions in the page instead. One that still asks
  // here is declined unseen.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* w = static_cast<Window*>(data);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
      default:
        break;
    }
    log::warn(kGtkLog, "window {} asked for a browser dialog; it was declined without showing it", w->label);
    return TRUE;
  }

  // WebKit asks for the dragged data while the pointer moves over the view and again at the drop;
  // the paths are kept and handed over once the drop happens.
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
    auto* w = static_cast<Window*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) {  // not files: the paths of an earlier drag that passed by must not go with it
      w->dragged.clear();
      w->drop_pending = false;
      return;
    }
    w->dragged.clear();
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        w->dragged.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    if (w->drop_pending) w->hand_over_drop();
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
    auto* w = static_cast<Window*>(user);
    w->drop_pending = true;
    if (!w->dragged.empty()) w->hand_over_drop();
    return FALSE;  // the page still gets its own drop event
  }
};

bool init() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  WindowEnvironment environment{.wayland_display = set("WAYLAND_DISPLAY"), .x_display = set("DISPLAY")};
  if (environment.wayland_display)
    environment.layer_shell = platform::current_session().abilities.layer_shell;
  WindowSystem system = choose_window_system(environment);
  if (system == WindowSystem::NoDisplay) return false;
  // Every window carries WM_CLASS "quorix", "Quorix".
  g_set_prgname("quorix");
  gdk_set_program_class("Quorix");
  // Before GTK opens its display: on XWayland the X11 window code applies unchanged.
  gdk_set_allowed_backends(std::string(gdk_backend_of(system)).c_str());
  // The web engine's system-wide memory monitor reads the memory counters every second or so,
  // for as long as the application runs; the web process's own memory watch (see
  // make_web_context) takes its place. Set before GTK and the web engine start, and only
  // where the user has not chosen otherwise.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  // No GL driver in this process: see gl_free_views.hpp.
  gl_free_variables = gl_free_views::set_unless_set(gl_free_views::variables());
  if (!gtk_init_check(nullptr, nullptr)) {
    log::warn(kGtkLog, "windows: GTK could not open the display ({})", gdk_backend_of(system));
    return false;
  }
  if (system == WindowSystem::LayerShell && !gtk_layer_is_supported())
    system = WindowSystem::WaylandToplevels;
  window_system = system;
  log::info(kGtkLog, "{}", window_system_line(system));
  gtk_thread = std::this_thread::get_id();
  return true;
}

void post(std::function<void()> task) {
  if (std::this_thread::get_id() == gtk_thread) {
    task();
    return;
  }
  post_later(std::move(task));
}

void post_later(std::function<void()> task) {
  // Always queued (an invoke would run the task on the calling thread while the loop is not
  // yet running).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, nullptr);
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
  post([] { gtk_main_quit(); });
}

GtkWindows::GtkWindows(WindowHost& records, HostOptions options)
    : impl_(std::make_unique<Impl>(records, std::move(options))) {
  ask<bool>(
      [this] {
        impl_->build();
        // The views exist and their web process was started: WebKit has read the variables
        // (it keeps what it made of them), and the programs started from now on do not get them.
        gl_free_views::take_back(std::exchange(gl_free_variables, {}));
        return true;
      },
      false);
  records.attach_native(this);
}

GtkWindows::~GtkWindows() { impl_->records.attach_native(nullptr); }

void GtkWindows::load_pages() {
  post([impl = impl_.get()] { impl->load_all(); });
}

void GtkWindows::show(std::string_view label) {
  impl_->on_window(label, [](Impl::Window& w) {
    // A window shown on purpose asks for the focus the way the session allows (on Wayland with
    // an activation token, which GTK requests for it); a layer surface never asks.
    if (w.spec->focus && !w.layer)
      gtk_window_present(w.window);
    else
      gtk_widget_show(GTK_WIDGET(w.window));
  });
}

void GtkWindows::hide(std::string_view label) {
  impl_->on_window(label, [](Impl::Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

void GtkWindows::use_activation_token(const std::string& token) {
  post([impl = impl_.get(), token] { impl->activation_token = token; });
}

void GtkWindows::focus(std::string_view label) {
  impl_->on_window(label, [impl = impl_.get()](Impl::Window& w) {
    // The launch's own permission to take the focus, where it brought one: without it a Wayland
    // compositor may leave a window that is already mapped where it is.
    if (w.spec->focus && !impl->activation_token.empty()) {
      gtk_window_set_startup_id(w.window, impl->activation_token.c_str());
      impl->activation_token.clear();
    }
    // A non-focusable window comes to the front without taking the keyboard.
    if (w.spec->focus)
      gtk_window_present(w.window);
    else if (auto* gdk = gtk_widget_get_window(GTK_WIDGET(w.window)))
      gdk_window_raise(gdk);
  });
}

void GtkWindows::unminimize(std::string_view label) {
  impl_->on_window(label, [](Impl::Window& w) {
    gtk_window_deiconify(w.window);
    gtk_widget_show(GTK_WIDGET(w.window));
  });
}

void GtkWindows::move(std::string_view label, double x, double y) {
  impl_->on_window(label, [x, y](Impl::Window& w) {
    if (w.layer) return Impl::place_layer_surface(w, x, y);
    gtk_window_move(w.window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}

void GtkWindows::resize(std::string_view label, double width, double height) {
  impl_->on_window(label, [width, height](Impl::Window& w) {
    const int wi = static_cast<int>(std::lround(width)), he = static_cast<int>(std::lround(height));
    if (!w.spec->resizable || w.layer) gtk_widget_set_size_request(GTK_WIDGET(w.view), wi, he);
    gtk_window_resize(w.window, wi, he);
  });
}

void GtkWindows::set_always_on_top(std::string_view label, bool on_top) {
  impl_->on_window(label, [on_top](Impl::Window& w) { gtk_window_set_keep_above(w.window, on_top); });
}

void GtkWindows::set_skip_taskbar(std::string_view label, bool skip) {
  impl_->on_window(label, [skip](Impl::Window& w) { gtk_window_set_skip_taskbar_hint(w.window, skip); });
}

void GtkWindows::set_title(std::string_view label, const std::string& title) {
  impl_->on_window(label, [title](Impl::Window& w) { gtk_window_set_title(w.window, title.c_str()); });
}

void GtkWindows::set_ignore_cursor_events(std::string_view label, bool ignore) {
  impl_->on_window(label, [ignore](Impl::Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gdk) return;
    if (ignore) {
      cairo_region_t* nothing = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, nothing, 0, 0);
      cairo_region_destroy(nothing);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  });
}

void GtkWindows::start_dragging(std::string_view label) {
  impl_->on_window(label, [](Impl::Window& w) {
    if (w.layer) {
      // The compositor moves no layer surface for its client, and the pointer's place there is
      // known only inside the surface: such a window is placed by the application alone.
      log::info(kGtkLog, "window {} is a layer surface: dragging it is not supported", w.label);
      return;
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  });
}

double GtkWindows::scale_factor(std::string_view label) {
  return ask<double>(
      [impl = impl_.get(), label = std::string(label)]() -> double {
        auto* w = impl->find(label);
        return w ? gtk_widget_get_scale_factor(GTK_WIDGET(w->window)) : 1.0;
      },
      1.0);
}

}  // namespace quorix_app::gtk_host

// The CLIPBOARD selection, owned through an unmapped window of our own that answers other
// programs' requests for TARGETS, UTF8_STRING and STRING.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <condition_variable>
#include <optional>

#include "app/platform/clipboard.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/linux/x11/connection.hpp"
#include "app/platform/linux/x11/x11.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kTaskLimit = 2s;
constexpr auto kTransferLimit = 2s;

// The clipboard state, touched only on the event thread except for the awaited read result.
struct State {
  Window window = None;
  Atom clipboard = None, targets = None, utf8 = None, text_prop = None, incr = None;
  std::optional<std::string> owned;  // our text while we own the selection
  // One read in flight at a time.
  std::mutex mutex;
  std::condition_variable cv;
  bool reading = false;
  bool read_done = false;
  bool tried_string = false;
  std::uint64_t fetches = 0;  // how often other programs took the text of the last write
  std::expected<std::string, std::string> read_result = std::unexpected(std::string());
};

std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (size_t pos = 0; pos < utf8.size();) {
    auto decoded = quorix_core::text::decode_at(utf8, pos);
    out.push_back(decoded.code_point < 0x100 ? static_cast<char>(decoded.code_point) : '?');
    pos += decoded.length;
  }
  return out;
}

std::string from_latin1(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) quorix_core::text::append_utf8(out, c);
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  std::expected<std::string, std::string> read_text() override {
    auto ready = ensure();
    if (!ready) return std::unexpected(ready.error());
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      state->reading = true;
      state->read_done = false;
      state->tried_string = false;
    }
    auto own = std::make_shared<std::optional<std::string>>();
    bool ran = thread_->run(
        [state, own, display = thread_->connection().display()] {
          if (state->owned && XGetSelectionOwner(display, state->clipboard) == state->window) {
            *own = state->owned;
            return;
          }
          XDeleteProperty(display, state->window, state->text_prop);
          XConvertSelection(display, state->clipboard, state->utf8, state->text_prop, state->window,
                            CurrentTime);
        },
        kTaskLimit);
    if (!ran) return std::unexpected(std::string(kDesktopNotAvailable) + ": the X server does not answer");
    if (*own) {
      std::lock_guard lock(state->mutex);
      state->reading = false;
      return **own;
    }
    std::unique_lock lock(state->mutex);
    bool done = state->cv.wait_for(lock, kTransferLimit, [&] { return state->read_done; });
    state->reading = false;
    if (!done) return std::unexpected(std::string("the clipboard owner did not answer in time"));
    return state->read_result;
  }

  std::expected<void, std::string> write_text(const std::string& text) override {
    auto ready = ensure();
    if (!ready) return std::unexpected(ready.error());
    if (!quorix_core::text::is_valid_utf8(text))
      return std::unexpected(std::string("clipboard text is not UTF-8"));
    auto state = state_;
    Display* display = thread_->connection().display();
    // One property change must carry it all (no incremental transfer).
    long limit = XExtendedMaxRequestSize(display);
    if (limit == 0) limit = XMaxRequestSize(display);
    if (static_cast<long>(text.size()) > limit * 4 - 1024)
      return std::unexpected(std::string("clipboard text too large"));
    {
      std::lock_guard lock(state->mutex);
      state->fetches = 0;
    }
    auto owner = std::make_shared<bool>(false);
    bool ran = thread_->run(
        [state, text, display, owner] {
          state->owned = text;
          XSetSelectionOwner(display, state->clipboard, state->window, CurrentTime);
          *owner = XGetSelectionOwner(display, state->clipboard) == state->window;
          if (!*owner) state->owned.reset();
        },
        kTaskLimit);
    if (!ran) return std::unexpected(std::string(kDesktopNotAvailable) + ": the X server does not answer");
    if (!*owner) return std::unexpected(std::string("could not take the clipboard"));
    return {};
  }

  std::uint64_t fetch_count() override {
    auto state = current();
    if (!state) return 0;
    std::lock_guard lock(state->mutex);
    return state->fetches;
  }

  bool wait_fetched(std::uint64_t seen, std::chrono::milliseconds limit) override {
    auto state = current();
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, limit, [&] { return state->fetches > seen; });
  }

 private:
  std::shared_ptr<State> current() {
    std::lock_guard lock(mutex_);
    return state_;
  }

  std::expected<void, std::string> ensure() {
    std::lock_guard lock(mutex_);
    if (thread_ && !thread_->connection().dead()) return {};
    thread_.reset();
    auto connection = x11::Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto state = std::make_shared<State>();
    auto& c = **connection;
    state->window = XCreateSimpleWindow(c.display(), c.root(), 0, 0, 1, 1, 0, 0, 0);
    state->clipboard = c.atom("CLIPBOARD");
    state->targets = c.atom("TARGETS");
    state->utf8 = c.atom("UTF8_STRING");
    state->text_prop = c.atom("QUORIX_CLIPBOARD");
    state->incr = c.atom("INCR");
    state_ = state;
    thread_ = std::make_unique<x11::EventThread>(std::move(*connection),
                                                 [state](XEvent& event) { on_event(*state, event); });
    return {};
  }

  static void on_event(State& s, XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer(s, event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == s.clipboard) s.owned.reset();
        break;
      case SelectionNotify:
        received(s, event.xselection);
        break;
      default:
        break;
    }
  }

  static void answer(State& s, const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Old clients leave the property out and mean the target.
    Atom property = req.property == None ? req.target : req.property;
    reply.property = None;
    if (req.selection == s.clipboard && s.owned) {
      if (req.target == s.targets) {
        Atom offered[] = {s.targets, s.utf8, XA_STRING};
        XChangeProperty(req.display, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 3);
        reply.property = property;
      } else if (req.target == s.utf8 || req.target == XA_STRING) {
        std::string bytes = req.target == s.utf8 ? *s.owned : to_latin1(*s.owned);
        XChangeProperty(req.display, req.requestor, property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.property = property;
        std::lock_guard lock(s.mutex);
        ++s.fetches;
        s.cv.notify_all();
      }
    }
    XSendEvent(req.display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(req.display);
  }

  static void received(State& s, const XSelectionEvent& ev) {
    if (ev.selection != s.clipboard) return;
    std::unique_lock lock(s.mutex);
    if (!s.reading || s.read_done) return;
    if (ev.property == None) {
      if (!s.tried_string) {  // an owner that only speaks Latin-1
        s.tried_string = true;
        lock.unlock();
        XConvertSelection(ev.display, s.clipboard, XA_STRING, s.text_prop, s.window, CurrentTime);
        return;
      }
      s.read_result = std::unexpected(std::string("the clipboard holds no text"));
    } else {
      Atom type = None;
      int format = 0;
      std::string bytes =
          x11::window_property(ev.display, s.window, s.text_prop, AnyPropertyType, &format, &type);
      XDeleteProperty(ev.display, s.window, s.text_prop);
      if (type == s.incr)
        s.read_result = std::unexpected(std::string("clipboard text too large"));
      else if (type == XA_STRING)
        s.read_result = from_latin1(bytes);
      else
        s.read_result = quorix_core::text::from_utf8_lossy(bytes);
    }
    s.read_done = true;
    s.cv.notify_all();
  }

  std::mutex mutex_;
  std::shared_ptr<State> state_;
  std::unique_ptr<x11::EventThread> thread_;
};

}  // namespace

std::shared_ptr<Clipboard> x11::make_clipboard() { return std::make_shared<X11Clipboard>(); }

}  // namespace quorix_app::platform

// The clipboard on Wayland through the compositor's data control: this process offers its text
// as a selection source for as long as it holds the clipboard, and reads other clients' offers
// through a pipe. Data control comes in two protocols with the same requests and events (ext
// standardised, wlr before it); one implementation serves both.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "app/platform/linux/wayland/connection.hpp"
#include "app/platform/linux/wayland/wayland.hpp"
#include "core/text/utf8.hpp"
#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace quorix_app::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCallLimit = 2s;
// How long a reader that has just been handed the text is left to take it in before this process
// replaces it. Toolkits drop a transfer they have not finished handling when the selection
// changes (GTK then reads the new selection instead), and no reader tells when it is done: a
// paste followed at once by putting the user's copy back would paste the user's copy.
constexpr auto kReaderSettle = 150ms;
// What the text is offered as, and what an offer is read as (the first one it has).
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                      "STRING"};

struct Ext {
  using Manager = ext_data_control_manager_v1;
  using Device = ext_data_control_device_v1;
  using Source = ext_data_control_source_v1;
  using Offer = ext_data_control_offer_v1;
  using DeviceListener = ext_data_control_device_v1_listener;
  using SourceListener = ext_data_control_source_v1_listener;
  using OfferListener = ext_data_control_offer_v1_listener;
  static constexpr const wl_interface* kManager = &ext_data_control_manager_v1_interface;
  static constexpr std::uint32_t kVersion = 1;
  static Device* device(Manager* m, wl_seat* seat) {
    return ext_data_control_manager_v1_get_data_device(m, seat);
  }
  static Source* source(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
  static void destroy(Manager* m) { ext_data_control_manager_v1_destroy(m); }
  static void destroy(Device* d) { ext_data_control_device_v1_destroy(d); }
  static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
  static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
  static void add_listener(Device* d, const DeviceListener* l, void* data) {
    ext_data_control_device_v1_add_listener(d, l, data);
  }
  static void add_listener(Source* s, const SourceListener* l, void* data) {
    ext_data_control_source_v1_add_listener(s, l, data);
  }
  static void add_listener(Offer* o, const OfferListener* l, void* data) {
    ext_data_control_offer_v1_add_listener(o, l, data);
  }
  static void offer(Source* s, const char* type) { ext_data_control_source_v1_offer(s, type); }
  static void set_selection(Device* d, Source* s) { ext_data_control_device_v1_set_selection(d, s); }
  static void receive(Offer* o, const char* type, int fd) { ext_data_control_offer_v1_receive(o, type, fd); }
};

struct Wlr {
  using Manager = zwlr_data_control_manager_v1;
  using Device = zwlr_data_control_device_v1;
  using Source = zwlr_data_control_source_v1;
  using Offer = zwlr_data_control_offer_v1;
  using DeviceListener = zwlr_data_control_device_v1_listener;
  using SourceListener = zwlr_data_control_source_v1_listener;
  using OfferListener = zwlr_data_control_offer_v1_listener;
  static constexpr const wl_interface* kManager = &zwlr_data_control_manager_v1_interface;
  static constexpr std::uint32_t kVersion = 2;
  static Device* device(Manager* m, wl_seat* seat) {
    return zwlr_data_control_manager_v1_get_data_device(m, seat);
  }
  static Source* source(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
  static void destroy(Manager* m) { zwlr_data_control_manager_v1_destroy(m); }
  static void destroy(Device* d) { zwlr_data_control_device_v1_destroy(d); }
  static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
  static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
  static void add_listener(Device* d, const DeviceListener* l, void* data) {
    zwlr_data_control_device_v1_add_listener(d, l, data);
  }
  static void add_listener(Source* s, const SourceListener* l, void* data) {
    zwlr_data_control_source_v1_add_listener(s, l, data);
  }
  static void add_listener(Offer* o, const OfferListener* l, void* data) {
    zwlr_data_control_offer_v1_add_listener(o, l, data);
  }
  static void offer(Source* s, const char* type) { zwlr_data_control_source_v1_offer(s, type); }
  static void set_selection(Device* d, Source* s) { zwlr_data_control_device_v1_set_selection(d, s); }
  static void receive(Offer* o, const char* type, int fd) { zwlr_data_control_offer_v1_receive(o, type, fd); }
};

// Counts the fetches of the last written text; shared with the writers that may outlive a write.
struct Fetches {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // which write_text the count belongs to
  std::uint64_t count = 0;
  int in_flight = 0;              // hand-overs still writing
  Clock::time_point last_done{};  // when the last hand-over ended
};

// Writes `text` into a reader's pipe off the event thread (a slow reader holds nobody up) and
// counts the fetch once all of it went out.
void hand_over(int fd, std::string text, std::shared_ptr<Fetches> fetches, std::uint64_t generation) {
  std::thread([fd, text = std::move(text), fetches, generation] {
    size_t off = 0;
    const auto deadline = Clock::now() + 5s;
    while (off < text.size() && Clock::now() < deadline) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      break;  // the reader went away
    }
    ::close(fd);
    std::lock_guard lock(fetches->mutex);
    --fetches->in_flight;
    fetches->last_done = Clock::now();
    if (off == text.size() && fetches->generation == generation) ++fetches->count;
    fetches->cv.notify_all();
  }).detach();
}

template <class P>
class DataControlClipboard final : public Clipboard {
 public:
  DataControlClipboard(std::unique_ptr<Connection> connection, typename P::Manager* manager)
      : connection_(std::move(connection)), manager_(manager) {
    // A reader that closes its end early must not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    connection_->start_event_thread();
    connection_->locked([this] {
      device_ = P::device(manager_, connection_->seat());
      P::add_listener(device_, &kDeviceListener, this);
    });
  }

  ~DataControlClipboard() override {
    connection_->locked([this] {
      if (source_) P::destroy(source_);
      for (auto& [offer, types] : offers_) P::destroy(offer);
      if (device_) P::destroy(device_);
      P::destroy(manager_);
      source_ = nullptr;
      offers_.clear();
      device_ = nullptr;
    });
    connection_.reset();  // stops the event thread first
  }

  std::expected<std::string, std::string> read_text() override {
    // Events of a selection made just now must have arrived.
    if (auto synced = connection_->sync(kCallLimit); !synced) return std::unexpected(synced.error());
    std::string type;
    typename P::Offer* offer = nullptr;
    {
      std::lock_guard lock(connection_->dispatch_mutex());
      if (!device_) return std::unexpected(std::string("the compositor withdrew the clipboard device"));
      if (source_) return owned_;  // ours: no trip through the compositor, and no fetch counted
      if (!selection_) return std::unexpected(std::string("the clipboard is empty"));
      offer = selection_;
      const auto& types = offers_[offer];
      for (const char* wanted : kTextTypes)
        if (types.contains(wanted)) {
          type = wanted;
          break;
        }
      if (type.empty()) return std::unexpected(std::string("the clipboard holds no text"));
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    connection_->locked([&] {
      // The offer may have been replaced meanwhile; the newer one is read next time.
      if (offers_.contains(offer)) P::receive(offer, type.c_str(), fds[1]);
    });
    ::close(fds[1]);
    std::string text;
    char buf[8192];
    const auto deadline = Clock::now() + kCallLimit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fds[0]);
        return std::unexpected(std::string("the clipboard's owner did not hand over its text in time"));
      }
      pollfd p{fds[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (text.empty()) return std::unexpected(std::string("the clipboard is empty"));
    if (!quorix_core::text::is_valid_utf8(text))
      return std::unexpected(std::string("clipboard text is not UTF-8"));
    return text;
  }

  std::expected<void, std::string> write_text(const std::string& text) override {
    if (!quorix_core::text::is_valid_utf8(text))
      return std::unexpected(std::string("clipboard text is not UTF-8"));
    {
      std::unique_lock lock(fetches_->mutex);
      fetches_->cv.wait_for(lock, kCallLimit, [&] { return fetches_->in_flight == 0; });
      const auto settled = fetches_->last_done + kReaderSettle;
      if (Clock::now() < settled) {
        lock.unlock();
        std::this_thread::sleep_until(settled);
        lock.lock();
      }
      ++fetches_->generation;
      fetches_->count = 0;
    }
    bool placed = false;
    connection_->locked([&] {
      if (!device_) return;
      if (source_) P::destroy(source_);
      source_ = P::source(manager_);
      P::add_listener(source_, &kSourceListener, this);
      for (const char* type : kTextTypes) P::offer(source_, type);
      P::set_selection(device_, source_);
      owned_ = text;
      placed = true;
    });
    if (!placed) return std::unexpected(std::string("the compositor withdrew the clipboard device"));
    if (auto synced = connection_->sync(kCallLimit); !synced) return std::unexpected(synced.error());
    std::lock_guard lock(connection_->dispatch_mutex());
    if (!source_) return std::unexpected(std::string("could not take the clipboard"));
    return {};
  }

  std::uint64_t fetch_count() override {
    std::lock_guard lock(fetches_->mutex);
    return fetches_->count;
  }

  bool wait_fetched(std::uint64_t seen, std::chrono::milliseconds limit) override {
    std::unique_lock lock(fetches_->mutex);
    return fetches_->cv.wait_for(lock, limit, [&] { return fetches_->count > seen; });
  }

 private:
  // Event handlers: on the connection's event thread, with the dispatch lock held.
  static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->offers_[offer];
    P::add_listener(offer, &kOfferListener, self);
  }
  static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (self->selection_ && self->selection_ != offer) self->forget(self->selection_);
    self->selection_ = offer;
  }
  static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    // Only the clipboard counts; the primary selection's offers are let go at once.
    if (offer) static_cast<DataControlClipboard*>(data)->forget(offer);
  }
  static void on_finished(void* data, typename P::Device* device) {
    auto* self = static_cast<DataControlClipboard*>(data);
    P::destroy(device);
    self->device_ = nullptr;
  }
  static void on_offer_type(void* data, typename P::Offer* offer, const char* type) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (auto it = self->offers_.find(offer); it != self->offers_.end()) it->second.insert(type);
  }
  static void on_send(void* data, typename P::Source* source, const char*, int fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (source != self->source_) {
      ::close(fd);
      return;
    }
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(self->fetches_->mutex);
      generation = self->fetches_->generation;
      ++self->fetches_->in_flight;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    hand_over(fd, self->owned_, self->fetches_, generation);
  }
  static void on_cancelled(void* data, typename P::Source* source) {
    auto* self = static_cast<DataControlClipboard*>(data);
    P::destroy(source);
    if (source == self->source_) {
      self->source_ = nullptr;
      self->owned_.clear();
    }
  }

  void forget(typename P::Offer* offer) {
    if (offers_.erase(offer) != 0) P::destroy(offer);
    if (selection_ == offer) selection_ = nullptr;
  }

  static constexpr typename P::DeviceListener kDeviceListener{on_data_offer, on_selection, on_finished,
                                                              on_primary_selection};
  static constexpr typename P::SourceListener kSourceListener{on_send, on_cancelled};
  static constexpr typename P::OfferListener kOfferListener{on_offer_type};

  std::unique_ptr<Connection> connection_;
  typename P::Manager* manager_;
  // Under the connection's dispatch lock:
  typename P::Device* device_ = nullptr;
  typename P::Source* source_ = nullptr;  // ours while we hold the clipboard
  std::string owned_;
  typename P::Offer* selection_ = nullptr;
  std::map<typename P::Offer*, std::set<std::string, std::less<>>> offers_;
  std::shared_ptr<Fetches> fetches_ = std::make_shared<Fetches>();
};

class UnavailableClipboard final : public Clipboard {
 public:
  explicit UnavailableClipboard(std::string why) : why_(std::move(why)) {}
  std::expected<std::string, std::string> read_text() override { return std::unexpected(why_); }
  std::expected<void, std::string> write_text(const std::string&) override { return std::unexpected(why_); }
  std::uint64_t fetch_count() override { return 0; }
  bool wait_fetched(std::uint64_t, std::chrono::milliseconds) override { return false; }

 private:
  std::string why_;
};

template <class P>
std::shared_ptr<Clipboard> try_protocol(std::unique_ptr<Connection>& connection) {
  if (!connection->offers(P::kManager->name) || !connection->seat()) return nullptr;
  auto* manager = static_cast<typename P::Manager*>(connection->bind(P::kManager, P::kVersion));
  if (!manager) return nullptr;
  return std::make_shared<DataControlClipboard<P>>(std::move(connection), manager);
}

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() {
  auto connection = Connection::open();
  if (!connection) return make_unavailable_clipboard(connection.error());
  if (auto ext = try_protocol<Ext>(*connection)) return ext;
  if (auto wlr = try_protocol<Wlr>(*connection)) return wlr;
  return make_unavailable_clipboard(
      "clipboard unavailable in this session: the compositor offers no data control");
}

std::shared_ptr<Clipboard> make_unavailable_clipboard(std::string_view why) {
  return std::make_shared<UnavailableClipboard>(std::string(why));
}

}  // namespace quorix_app::platform::wayland

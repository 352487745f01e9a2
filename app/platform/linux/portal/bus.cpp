#include "app/platform/linux/portal/bus.hpp"
#include "app/platform/portal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

namespace quorix_app::platform::portal {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

std::string error_text(const sd_bus_error& error, int r) {
  if (error.message && *error.message) return error.message;
  if (error.name && *error.name) return error.name;
  return errno_text(r);
}

std::uint64_t usec(std::chrono::milliseconds limit) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 1)) * 1000;
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::uint32_t code = 2;
  Results results;
  std::string portal_owner;
};

int on_response(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* waiter = static_cast<Waiter*>(data);
  const char* sender = sd_bus_message_get_sender(message);
  if (!sender || waiter->portal_owner != sender) return 0;
  std::uint32_t code = 2;
  Results results;
  if (sd_bus_message_read(message, "u", &code) < 0) return 0;
  (void)read_results(message, results);
  {
    std::lock_guard lock(waiter->mutex);
    if (waiter->done) return 0;
    waiter->done = true;
    waiter->code = code;
    waiter->results = std::move(results);
  }
  waiter->cv.notify_all();
  return 0;
}

}  // namespace

std::string portal_owner_of(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", kPortalName);
  sd_bus_error_free(&error);
  std::string owner;
  const char* name = nullptr;
  if (r >= 0 && sd_bus_message_read(reply, "s", &name) >= 0 && name) owner = name;
  sd_bus_message_unref(reply);
  return owner;
}

struct SignalTarget {
  SignalHandler handler;
  std::string portal_owner;
};

static int on_matched_signal(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* target = static_cast<SignalTarget*>(data);
  const char* sender = sd_bus_message_get_sender(message);
  // Only the portal speaks for the desktop: another client's signal on that path is ignored.
  if (!sender || target->portal_owner != sender) return 0;
  target->handler(message);
  return 0;
}

int read_results(sd_bus_message* message, Results& results) {
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(message, "s", &key)) < 0) return r;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(message, nullptr, &contents)) < 0) return r;
    const std::string type = contents ? contents : "";
    if (type == "s" || type == "o") {
      const char* value = nullptr;
      if ((r = sd_bus_message_read(message, "v", type.c_str(), &value)) < 0) return r;
      results.text[key] = value ? value : "";
    } else if (type == "u") {
      std::uint32_t value = 0;
      if ((r = sd_bus_message_read(message, "v", "u", &value)) < 0) return r;
      results.number[key] = value;
    } else if ((r = sd_bus_message_skip(message, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

int append_options(sd_bus_message* message, const std::function<int(sd_bus_message*)>& body) {
  int r = sd_bus_message_open_container(message, 'a', "{sv}");
  if (r < 0) return r;
  if ((r = body(message)) < 0) return r;
  return sd_bus_message_close_container(message);
}

int append_entry(sd_bus_message* message, const char* key, const std::string& value) {
  return sd_bus_message_append(message, "{sv}", key, "s", value.c_str());
}

int append_entry(sd_bus_message* message, const char* key, std::uint32_t value) {
  return sd_bus_message_append(message, "{sv}", key, "u", value);
}

std::expected<std::shared_ptr<Bus>, std::string> Bus::open() {
  sd_bus* bus = nullptr;
  // The session bus of DBUS_SESSION_BUS_ADDRESS (or of the user's runtime folder).
  int r = sd_bus_open_user(&bus);
  if (r < 0) return std::unexpected("no session bus: " + errno_text(r));
  const char* unique = nullptr;
  if ((r = sd_bus_get_unique_name(bus, &unique)) < 0 || !unique) {
    sd_bus_flush_close_unref(bus);
    return std::unexpected("session bus gave no name: " + errno_text(r));
  }
  if (portal_owner_of(bus).empty()) {
    sd_bus_flush_close_unref(bus);
    return std::unexpected(fmt::format("no desktop portal ({}) on the session bus", kPortalName));
  }
  return std::shared_ptr<Bus>(new Bus(bus));
}

Bus::Bus(sd_bus* bus) : bus_(bus), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const char* unique = nullptr;
  (void)sd_bus_get_unique_name(bus_, &unique);
  // Request paths carry the caller's unique name without its ':' and with '_' for '.'.
  sender_ = unique ? unique : "";
  if (!sender_.empty() && sender_.front() == ':') sender_.erase(0, 1);
  std::replace(sender_.begin(), sender_.end(), '.', '_');
  thread_ = std::thread([this] { loop(); });
}

Bus::~Bus() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto* slot : slots_) sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Bus::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void Bus::loop() {
  bool broken = false;
  for (;;) {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    int r = 0;
    if (!broken) {
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {}
      broken = r < 0;
    }
    const int fd = broken ? -1 : sd_bus_get_fd(bus_);
    const int events = broken ? 0 : sd_bus_get_events(bus_);
    std::uint64_t until = UINT64_MAX;
    if (!broken) (void)sd_bus_get_timeout(bus_, &until);
    lock.unlock();
    int timeout_ms = -1;
    if (until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      timeout_ms = until <= now_us
                       ? 0
                       : static_cast<int>(std::min<std::uint64_t>((until - now_us) / 1000 + 1, 60'000));
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wake_fd_, POLLIN, 0}};
    (void)::poll(fds, 2, timeout_ms);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
  }
}

std::string Bus::token() {
  std::lock_guard lock(mutex_);
  return fmt::format("quorix_{}_{}", ::getpid(), ++tokens_);
}

std::expected<Results, std::string> Bus::request(const std::string& interface, const std::string& method,
                                                 const std::string& handle_token, const Append& append,
                                                 std::chrono::milliseconds limit) {
  const std::string short_interface = interface.substr(interface.rfind('.') + 1);
  const std::string what = short_interface + "." + method;
  auto waiter = std::make_shared<Waiter>();
  const std::string expected_path = std::string(kPortalPath) + "/request/" + sender_ + "/" + handle_token;
  std::vector<sd_bus_slot*> matches;
  const auto unmatch = [&] {
    std::lock_guard lock(mutex_);
    for (auto* slot : matches) sd_bus_slot_unref(slot);
    matches.clear();
  };
  std::string request_path;
  {
    std::lock_guard lock(mutex_);
    waiter->portal_owner = portal_owner_of(bus_);
    sd_bus_slot* slot = nullptr;
    // Matched before the call goes out: the portal may answer before its reply is read.
    int r = sd_bus_match_signal(bus_, &slot, nullptr, expected_path.c_str(), kRequestInterface, "Response",
                                on_response, waiter.get());
    if (r < 0) return std::unexpected(fmt::format("{}: cannot watch its answer: {}", what, errno_text(r)));
    matches.push_back(slot);
    sd_bus_message* message = nullptr;
    r = sd_bus_message_new_method_call(bus_, &message, kPortalName, kPortalPath, interface.c_str(),
                                       method.c_str());
    if (r >= 0) r = append(message);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, message, usec(limit), &error, &reply);
    const char* path = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
    std::string failure;
    if (r < 0) failure = error_text(error, r);
    if (path) request_path = path;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
    if (!failure.empty()) {
      for (auto* s : matches) sd_bus_slot_unref(s);
      return std::unexpected(fmt::format("the desktop portal refused {}: {}", what, failure));
    }
    // A portal that names the request differently is watched there as well.
    if (request_path != expected_path) {
      sd_bus_slot* other = nullptr;
      if (sd_bus_match_signal(bus_, &other, nullptr, request_path.c_str(), kRequestInterface, "Response",
                              on_response, waiter.get()) >= 0)
        matches.push_back(other);
    }
  }
  wake();
  std::unique_lock lock(waiter->mutex);
  const bool answered = waiter->cv.wait_for(lock, limit, [&] { return waiter->done; });
  lock.unlock();
  unmatch();
  if (!answered) {
    // The dialog goes away with its request, so a late answer cannot act on anything.
    (void)call(
        request_path, kRequestInterface, "Close", [](sd_bus_message*) { return 0; },
        std::chrono::milliseconds(1000));
    return std::unexpected(
        fmt::format("the desktop did not answer {} within {} s (its dialog was not answered)", what,
                    limit.count() / 1000.0));
  }
  if (waiter->code == 1)
    return std::unexpected(fmt::format("the user declined {} in the desktop's dialog", what));
  if (waiter->code != 0)
    return std::unexpected(
        fmt::format("the desktop portal ended {} without success (response {})", what, waiter->code));
  return std::move(waiter->results);
}

std::expected<void, std::string> Bus::call(const std::string& path, const std::string& interface,
                                           const std::string& method, const Append& append,
                                           std::chrono::milliseconds limit) {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &message, kPortalName, path.c_str(), interface.c_str(),
                                           method.c_str());
    if (r >= 0) r = append(message);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, message, usec(limit), &error, &reply);
    if (r < 0) failure = error_text(error, r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
  }
  wake();
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

std::expected<void, std::string> Bus::on_signal(const std::string& interface, const std::string& member,
                                                SignalHandler handler) {
  std::lock_guard lock(mutex_);
  auto target = std::make_unique<SignalTarget>(SignalTarget{std::move(handler), portal_owner_of(bus_)});
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_match_signal(bus_, &slot, nullptr, kPortalPath, interface.c_str(), member.c_str(),
                                    on_matched_signal, target.get());
  if (r < 0) return std::unexpected(fmt::format("cannot watch {}.{}: {}", interface, member, errno_text(r)));
  slots_.push_back(slot);
  // Kept for the bus's life: the slot points at it.
  handlers_.push_back(std::move(target));
  return {};
}

}  // namespace quorix_app::platform::portal

namespace quorix_app::platform {

PortalInterfaces probe_portal() {
  PortalInterfaces found;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return found;
  if (!portal::portal_owner_of(bus).empty()) {
    const auto offers = [bus](const char* interface) {
      sd_bus_message* call = nullptr;
      sd_bus_message* reply = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      int r = sd_bus_message_new_method_call(bus, &call, portal::kPortalName, portal::kPortalPath,
                                             "org.freedesktop.DBus.Properties", "Get");
      if (r >= 0) r = sd_bus_message_append(call, "ss", interface, "version");
      // A portal that takes longer than this to say what it offers is not used.
      if (r >= 0) r = sd_bus_call(bus, call, 2'000'000, &error, &reply);
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      sd_bus_message_unref(call);
      return r >= 0;
    };
    found.global_shortcuts = offers("org.freedesktop.portal.GlobalShortcuts");
    found.remote_desktop = offers("org.freedesktop.portal.RemoteDesktop");
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

}  // namespace quorix_app::platform

#pragma once
// One connection to the session bus for the desktop portal's calls: a thread of its own
// dispatches the signals, and every call that the portal answers through a Request object
// waits for that Response with a time limit.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix_app::platform::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The string, object-path and unsigned entries of a Response's results.
struct Results {
  std::map<std::string, std::string> text;
  std::map<std::string, std::uint32_t> number;
};

// Appends a call's arguments; returns a negative errno on failure.
using Append = std::function<int(sd_bus_message*)>;
// Handles one matched signal on the bus thread.
using SignalHandler = std::function<void(sd_bus_message*)>;

struct SignalTarget;

class Bus {
 public:
  static std::expected<std::shared_ptr<Bus>, std::string> open();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A fresh token for handle_token and session_handle_token ("quorix_3").
  std::string token();
  // Calls `interface`.`method` on the portal; the call answers with a Request object, whose
  // Response (matched before the call goes out, with `handle_token`) is awaited for at most
  // `limit`. A response other than success, or none in time, is an error naming the method.
  std::expected<Results, std::string> request(const std::string& interface, const std::string& method,
                                              const std::string& handle_token, const Append& append,
                                              std::chrono::milliseconds limit);
  // A plain call whose reply is not read (beyond success).
  std::expected<void, std::string> call(const std::string& path, const std::string& interface,
                                        const std::string& method, const Append& append,
                                        std::chrono::milliseconds limit);
  // Calls `handler` for each signal `member` of `interface` from the portal's object, until
  // the bus goes.
  std::expected<void, std::string> on_signal(const std::string& interface, const std::string& member,
                                             SignalHandler handler);

 private:
  explicit Bus(sd_bus* bus);
  void loop();
  void wake();

  sd_bus* bus_;
  int wake_fd_;
  std::string sender_;  // the unique name as request paths spell it
  std::mutex mutex_;    // the connection: sd-bus is not thread-safe
  std::uint64_t tokens_ = 0;
  std::vector<std::unique_ptr<SignalTarget>> handlers_;
  std::vector<sd_bus_slot*> slots_;
  bool running_ = true;
  std::thread thread_;
};

// The unique name owning the portal's name; empty when none does.
std::string portal_owner_of(sd_bus* bus);

// Reads an a{sv} of the message into `results` (other value types are skipped).
int read_results(sd_bus_message* message, Results& results);
// Opens and closes an a{sv} around `body`, which appends entries with append_entry_*.
int append_options(sd_bus_message* message, const std::function<int(sd_bus_message*)>& body);
int append_entry(sd_bus_message* message, const char* key, const std::string& value);
int append_entry(sd_bus_message* message, const char* key, std::uint32_t value);

}  // namespace quorix_app::platform::portal

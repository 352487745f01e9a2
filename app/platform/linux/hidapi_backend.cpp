#include <hidapi/hidapi.h>

#include <cwchar>
#include <mutex>

#include <fmt/format.h>

#include "app/platform/hid.hpp"

namespace quorix_app::platform {
namespace {

// hidapi keeps process-wide state: initialised once, never torn down.
std::expected<void, std::string> init_once() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = hid_init(); });
  if (result != 0) return std::unexpected(std::string("hid_init failed"));
  return {};
}

std::string wide_to_utf8(const wchar_t* text) {
  if (!text) return {};
  std::string out;
  for (; *text; ++text) {
    const auto c = static_cast<std::uint32_t>(*text);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string device_error(hid_device* device, std::string_view fallback) {
  const std::string text = wide_to_utf8(hid_error(device));
  return text.empty() ? std::string(fallback) : text;
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* device) : device_(device) {}
  ~HidapiDevice() override { hid_close(device_); }

  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
    const int n = hid_write(device_, report.data(), report.size());
    if (n < 0) return std::unexpected(device_error(device_, "write failed"));
    return static_cast<std::size_t>(n);
  }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer,
                                               std::chrono::milliseconds timeout) override {
    const int n = hid_read_timeout(device_, buffer.data(), buffer.size(), static_cast<int>(timeout.count()));
    if (n < 0) return std::unexpected(device_error(device_, "read failed"));
    return static_cast<std::size_t>(n);
  }
  std::expected<void, std::string> set_nonblocking(bool nonblocking) override {
    if (hid_set_nonblocking(device_, nonblocking ? 1 : 0) != 0)
      return std::unexpected(device_error(device_, "set_nonblocking failed"));
    return {};
  }

 private:
  hid_device* device_;
};

class HidapiBackend final : public HidBackend {
 public:
  std::expected<std::vector<HidDeviceInfo>, std::string> enumerate() override {
    if (auto ok = init_once(); !ok) return std::unexpected(ok.error());
    std::vector<HidDeviceInfo> out;
    hid_device_info* list = hid_enumerate(0, 0);
    for (auto* d = list; d; d = d->next)
      out.push_back({d->path ? d->path : "", d->vendor_id, d->product_id, d->usage_page, d->usage,
                     d->interface_number});
    hid_free_enumeration(list);
    return out;
  }
  std::expected<std::unique_ptr<HidDevice>, std::string> open_path(const std::string& path) override {
    if (auto ok = init_once(); !ok) return std::unexpected(ok.error());
    hid_device* device = hid_open_path(path.c_str());
    if (!device) return std::unexpected(device_error(nullptr, fmt::format("cannot open {}", path)));
    return std::make_unique<HidapiDevice>(device);
  }
};

}  // namespace

std::shared_ptr<HidBackend> default_hid_backend() {
  static const auto backend = std::make_shared<HidapiBackend>();
  return backend;
}

}  // namespace quorix_app::platform

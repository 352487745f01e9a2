#include "app/plugins/pelion/versions.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/runtime/agent_home.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/utf8.hpp"

#include <fmt/format.h>

namespace quorix_app::plugins::pelion::installer {

namespace fs = std::filesystem;
namespace log = quorix_core::runtime::log;

namespace {

constexpr std::string_view kVersionsLog = "quorix_app::plugins::pelion::installer";

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The component's leading number ("+" optional, then digits) and the rest; no number when the
// component does not start with one or its value does not fit in 64 bits.
struct Leading {
  std::optional<std::uint64_t> number;
  std::string_view rest;
};
Leading leading_number(std::string_view c) {
  std::size_t i = 0;
  if (i < c.size() && c[i] == '+') ++i;
  const std::size_t digits_start = i;
  while (i < c.size() && c[i] >= '0' && c[i] <= '9') ++i;
  if (i == digits_start) return {std::nullopt, c};
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(c.data() + digits_start, c.data() + i, value);
  if (ec != std::errc() || ptr != c.data() + i) return {std::nullopt, c};
  return {value, c.substr(i)};
}

std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) {
  const int r = a.compare(b);
  return r < 0   ? std::strong_ordering::less
         : r > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::strong_ordering component_cmp(std::string_view a, std::string_view b) {
  const auto la = leading_number(a);
  const auto lb = leading_number(b);
  if (la.number && lb.number) {
    if (*la.number != *lb.number) return *la.number <=> *lb.number;
    return bytes_cmp(la.rest, lb.rest);
  }
  return bytes_cmp(a, b);
}

std::string trim_space(std::string_view s) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

fs::path pelion_root_dir() { return quorix_core::runtime::quorix_root_dir() / "pelion"; }
fs::path pelion_workspace_dir() { return pelion_root_dir() / "workspace"; }
fs::path version_dir(std::string_view version) { return pelion_root_dir() / std::string(version); }
fs::path stage_dir(std::string_view version) {
  return pelion_root_dir() / (std::string(version) + ".download");
}

bool version_installed(std::string_view version) {
  std::error_code ec;
  return fs::exists(version_dir(version) / "run.sh", ec);
}

std::optional<std::string> active_version() {
  // A version name is short; a pipe or device planted under the name is never read.
  auto text = quorix_core::runtime::read_regular_file(pelion_root_dir() / ".active", 4096);
  if (!text) return std::nullopt;
  const std::string& raw = *text;
  if (!quorix_core::text::is_valid_utf8(raw)) return std::nullopt;
  std::string name = trim_space(raw);
  if (name.empty()) return std::nullopt;
  return name;
}

std::expected<void, std::string> activate_version(std::string_view version) {
  if (!version_installed(version)) return std::unexpected(fmt::format("version {} not installed", version));
  std::error_code ec;
  fs::create_directories(pelion_root_dir(), ec);
  if (ec) return std::unexpected(fmt::format("mkdir root: {}", ec.message()));
  std::ofstream out(pelion_root_dir() / ".active", std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("write .active: {}", std::strerror(errno)));
  out << version;
  out.close();
  if (!out) return std::unexpected(fmt::format("write .active: {}", std::strerror(errno)));
  return {};
}

std::vector<std::string> installed_versions() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(pelion_root_dir(), ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = quorix_core::text::from_utf8_lossy(it->path().filename().native());
    if (name.starts_with('.') || name.ends_with(".download")) continue;
    if (version_installed(name)) names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& x, const std::string& y) { return version_cmp(y, x) < 0; });
  return names;
}

std::strong_ordering version_cmp(std::string_view a, std::string_view b) {
  const auto ca = split_dots(a);
  const auto cb = split_dots(b);
  for (std::size_t i = 0;; ++i) {
    if (i >= ca.size()) return i >= cb.size() ? std::strong_ordering::equal : std::strong_ordering::less;
    if (i >= cb.size()) return std::strong_ordering::greater;
    if (const auto r = component_cmp(ca[i], cb[i]); r != 0) return r;
  }
}

void prune_old_versions(std::size_t keep) {
  const auto active = active_version();
  const auto list = installed_versions();
  if (list.size() <= keep) return;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i < keep || (active && *active == list[i])) continue;
    const fs::path dir = version_dir(list[i]);
    log::info(kVersionsLog, "[pelion/installer] prune old version: {}", dir.string());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::error_code ec;
  fs::directory_iterator it(pelion_root_dir(), ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().ends_with(".download")) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
  }
}

std::optional<fs::path> resolve_installed() {
  const auto active = active_version();
  if (!active) return std::nullopt;
  fs::path candidate = version_dir(*active) / "run.sh";
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

}  // namespace quorix_app::plugins::pelion::installer

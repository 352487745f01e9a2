#include "app/commands/avatar_cache/cache.hpp"

#include <optional>
#include <system_error>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "core/config/config.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/file_names.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands::avatar_cache {

namespace fs = std::filesystem;
namespace rt = quorix_core::runtime;

namespace {

constexpr std::string_view kCacheLog = "quorix_app::commands::avatar_cache";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "." dropped, each ".." removes the component before it (never the root); empty
// components (a trailing "/") dropped.
std::vector<std::string> lexical_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!out.empty() && out.back() != "/") out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

struct BundledAnimation {
  std::string_view name;
  std::string_view type;
  std::string_view url;
};

constexpr BundledAnimation kBundledAnimations[] = {
    {"catwalkidle01", "idle", "/animations/catwalk_idle_01.vrma"},
    {"idlewaitingi3cz3fbd", "idle", "/animations/idle-waiting-I3CZ3FBD.vrma"},
    {"talking", "speaking", "/animations/talking.vrma"},
    {"talking01", "speaking", "/animations/talking_01.vrma"},
    {"talking02", "speaking", "/animations/talking_02.vrma"},
    {"listening_to_music", "custom", "/animations/listening_to_music.vrma"},
    {"model_pose", "custom", "/animations/model_pose.vrma"},
    {"peace_sign", "custom", "/animations/peace_sign.vrma"},
    {"shoot", "custom", "/animations/shoot.vrma"},
    {"show_full_body", "custom", "/animations/show_full_body.vrma"},
    {"spin", "custom", "/animations/spin.vrma"},
    {"squat", "custom", "/animations/squat.vrma"},
};

}  // namespace

// Only whether something is there: a file of any size counts, and so does anything whose
// metadata can be read.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

fs::path cache_dir() { return quorix_core::config::config_dir() / "cache" / "avatar"; }
fs::path config_cache_path() { return cache_dir() / "config.json"; }
fs::path models_dir() { return cache_dir() / "models"; }
fs::path animations_dir() { return cache_dir() / "animations"; }

std::string path_text(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path.string() : abs.string();
}

std::string url_to_filename(std::string_view url) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= url.size()) {
    const auto slash = url.find('/', start);
    const auto end = slash == std::string_view::npos ? url.size() : slash;
    if (end > start) pieces.push_back(url.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.empty()) return "unknown";
  if (pieces.size() == 1) return std::string(pieces[0]);
  return std::string(pieces[pieces.size() - 2]) + "_" + std::string(pieces.back());
}

std::string resolve_url(std::string_view base, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return std::string(base) + std::string(url);
}

std::expected<std::string, std::string> ws_to_http_base(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  boost::urls::url u = *parsed;
  const std::string scheme = ascii_lower(u.scheme());
  std::string target;
  if (scheme == "ws" || scheme == "http") {
    target = "http";
  } else if (scheme == "wss" || scheme == "https") {
    target = "https";
  } else {
    return std::unexpected("unsupported scheme: " + scheme);
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return std::unexpected(std::string("invalid URL: empty host"));
  if (u.has_port() && u.port_number() == 0 &&
      u.port().find_first_not_of('0') != boost::urls::string_view::npos)
    return std::unexpected(std::string("invalid URL: invalid port number"));
  std::optional<std::string> fragment;
  if (u.has_fragment()) fragment = std::string(u.encoded_fragment());
  try {
    u.set_scheme(target);
    u.remove_fragment();
    u.remove_query();
    u.set_path("");
    // The scheme's own port is not written, as a web address never writes it.
    if (u.has_port() && u.port_number() == (target == "https" ? 443 : 80)) u.remove_port();
  } catch (const std::exception&) {
    return std::unexpected(std::string("scheme error"));
  }
  std::string out(u.buffer());
  // A web address always has at least the root path; it stays visible only before a fragment.
  if (fragment) out += "/#" + *fragment;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string agent_detail_url(std::string_view base, std::string_view role_id) {
  std::string segment = boost::urls::encode(role_id, boost::urls::pchars);
  // "." and ".." would be taken as steps in the path, not as a name.
  if (segment == ".") segment = "%2E";
  if (segment == "..") segment = "%2E%2E";
  return std::string(base) + "/agents/" + segment;
}

std::expected<ResolvedAvatarConfig, std::string> resolve_from_cache(const AgentDetail& detail) {
  if (!detail.vrm_url) return std::unexpected(std::string("No avatar model url"));
  const fs::path model = models_dir() / url_to_filename(*detail.vrm_url);
  if (!present(model)) return std::unexpected(std::string("Cached avatar model not found"));
  ResolvedAvatarConfig out;
  for (const auto& motion : detail.capabilities.motions) {
    const fs::path file = animations_dir() / url_to_filename(motion.vrma_url);
    if (!present(file)) {
      rt::log::warn(kCacheLog, "avatar: cached animation not found: {}", motion.name);
    } else {
      out.animations.push_back({motion.name, motion.type, path_text(file)});
    }
    out.action_map.insert_or_assign(motion.name, motion.name);
  }
  out.vrm_url = path_text(model);
  return out;
}

std::expected<void, std::string> save_config_to_disk(const AgentDetail& detail) {
  std::error_code ec;
  fs::create_directories(cache_dir(), ec);
  if (ec) return std::unexpected(rt::os_error_text(ec));
  const std::string text = quorix_core::serde::to_json(detail, 2);
  rt::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = rt::write_file_atomic(config_cache_path(), text, options);
  if (!written) return std::unexpected(rt::os_error_text(written.error()));
  return {};
}

std::expected<AgentDetail, std::string> load_config_from_disk() {
  auto text = rt::read_regular_file(config_cache_path());
  if (!text) return std::unexpected(std::move(text.error()));
  auto detail = quorix_core::serde::from_json<AgentDetail>(*text);
  if (!detail) return std::unexpected(detail.error().message());
  return std::move(*detail);
}

ResolvedAvatarConfig bundled_default_config() {
  ResolvedAvatarConfig out;
  out.vrm_url = std::string(kBundledModelPath);
  for (const auto& a : kBundledAnimations) {
    out.animations.push_back({std::string(a.name), std::string(a.type), std::string(a.url)});
    out.action_map.emplace(std::string(a.name), std::string(a.name));
  }
  return out;
}

ResolvedAvatarConfig get_avatar_config_local() {
  auto detail = load_config_from_disk();
  if (detail) {
    auto resolved = resolve_from_cache(*detail);
    if (resolved) return std::move(*resolved);
  }
  return bundled_default_config();
}

std::expected<std::vector<std::uint8_t>, std::string> read_avatar_file(std::string_view path) {
  const fs::path root = cache_dir();
  const auto wanted = lexical_components(fs::path(std::string(path)));
  const auto inside = lexical_components(root);
  const bool absolute = fs::path(std::string(path)).is_absolute();
  bool allowed = absolute && wanted.size() >= inside.size();
  for (std::size_t i = 0; allowed && i < inside.size(); ++i) allowed = wanted[i] == inside[i];
  // The resolved path is what gets read: "a/link/.." read as written would leave the folder
  // through a link.
  fs::path resolved;
  for (const auto& part : wanted) resolved /= part;
  // And a link inside the folder must not lead out of it either.
  std::error_code ec;
  if (allowed && fs::exists(root, ec)) allowed = rt::resolves_inside(resolved, root, true);
  if (!allowed) {
    return std::unexpected("Access denied: path '" + std::string(path) + "' outside avatar cache '" +
                           root.string() + "'");
  }
  auto text = rt::read_regular_file(resolved);
  if (!text) return std::unexpected("read_avatar_file: " + text.error());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace quorix_app::commands::avatar_cache

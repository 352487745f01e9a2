#include "core/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/runtime/atomic_file.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::config {
namespace {

namespace fs = std::filesystem;
namespace log = runtime::log;
using runtime::os_error_text;

constexpr std::string_view kConfigLog = "quorix_core";
constexpr std::string_view kFileName = "config.yaml";

std::error_code last_error() { return {errno, std::system_category()}; }

struct CustomBaseDir {
  std::mutex mutex;
  std::optional<fs::path> dir;
};

CustomBaseDir& custom_base_dir() {
  static CustomBaseDir slot;
  return slot;
}

std::expected<void, QuorixError> create_if_missing(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  if (auto err = runtime::create_directories_with_mode(dir, mode))
    return std::unexpected(
        QuorixError::config(fmt::format("create {}: {}", dir.string(), os_error_text(err))));
  return {};
}

std::string env_value(const std::string& name) {
  if (name.find('\0') != std::string::npos) return {};
  const char* v = std::getenv(name.c_str());
  if (!v || !text::is_valid_utf8(v)) return {};
  return v;
}

// The whole file as text. Anything but a regular file is refused up front: a pipe or a
// device would block the read or never end it.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto text = runtime::read_regular_file(path);
  if (text && !text::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

// Adjustments to the agent settings that every record read from a file gets.
void migrate(Config& config) {
  // The web search skill was renamed; an old entry must not stay enabled under a name that
  // no longer exists, nor appear twice beside the new one.
  auto& skills = config.sub_agent.skills_enabled;
  for (auto& s : skills)
    if (s == "info/google-search") s = "info/web-search";
  std::sort(skills.begin(), skills.end());
  skills.erase(std::unique(skills.begin(), skills.end()), skills.end());
  // The agent model's thinking is always off.
  config.sub_agent.llm.reasoning_effort = default_sub_agent_reasoning();
}

// The document in the file's text, as load_config reads it.
std::expected<Config, serde::Error> parse_text(std::string_view text) {
  auto config = serde::from_yaml<Config>(expand_env_references(text));
  if (config) migrate(*config);
  return config;
}

// A file the reader refuses may hold settings the user typed by hand and wants back: its
// bytes go to config.yaml.bad before a save replaces them.
std::expected<void, QuorixError> keep_unreadable(const fs::path& path) {
  auto text = runtime::read_regular_file(path);
  if (!text || (text::is_valid_utf8(*text) && parse_text(*text))) return {};
  auto bad = path;
  bad += ".bad";
  if (auto r = runtime::write_file_atomic(bad, *text, {.mode = 0600, .before_rename = {}}); !r)
    return std::unexpected(
        QuorixError::config(fmt::format("write {}: {}", bad.string(), os_error_text(r.error()))));
  log::warn(kConfigLog, "{} could not be read; it is kept as {}", path.string(), bad.string());
  return {};
}

}  // namespace

std::string Config::asr_language_code() const {
  if (primary_language == "English") return "en";
  if (primary_language == "简体中文" || primary_language == "繁體中文") return "zh";
  if (primary_language == "日本語") return "ja";
  if (primary_language == "한국어") return "ko";
  return {};
}

bool set_custom_base_dir(fs::path dir) {
  auto& slot = custom_base_dir();
  std::lock_guard lock(slot.mutex);
  if (slot.dir) return false;
  slot.dir = std::move(dir);
  return true;
}

fs::path config_dir() {
  {
    auto& slot = custom_base_dir();
    std::lock_guard lock(slot.mutex);
    if (slot.dir) return *slot.dir;
  }
  return runtime::default_data_dir();
}

std::expected<void, QuorixError> check_data_dir_owner() {
  if (auto owned = runtime::check_data_dir_owner(config_dir()); !owned)
    return std::unexpected(QuorixError::config(owned.error()));
  return {};
}

fs::path config_path() { return config_dir() / kFileName; }

std::expected<void, QuorixError> ensure_defaults() {
  const auto dir = config_dir();
  if (auto r = create_if_missing(dir, 0700); !r) return r;
  return create_if_missing(dir / "recordings", 0777);
}

std::expected<void, QuorixError> ensure_private_data_dir() {
  const auto dir = config_dir();
  auto r = runtime::make_private_data_dir(dir);
  if (r) return {};
  log::warn(kConfigLog, "data folder not made private: {}", r.error());
  return std::unexpected(QuorixError::config(r.error()));
}

std::string expand_env_references(std::string_view input) {
  std::string text(input);
  std::size_t from = 0;
  std::size_t replaced = 0;
  for (;;) {
    const auto open = text.find("${", from);
    if (open == std::string::npos) break;
    const auto close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    const std::string value = env_value(text.substr(open + 2, close - open - 2));
    const std::size_t grown = text.size() - (close - open + 1) + value.size();
    if (replaced == kMaxEnvReplacements || grown > input.size() + kMaxEnvGrowthBytes) {
      log::warn(kConfigLog, "environment expansion of {} stopped after {} replacements", kFileName, replaced);
      break;
    }
    text.replace(open, close - open + 1, value);
    ++replaced;
    // Everything before `open` held no "${" and is unchanged; a "$" just before it may now
    // meet a "{" at the start of the value.
    from = open == 0 ? 0 : open - 1;
  }
  return text;
}

std::string primary_language_for_locale(std::string_view locale) {
  // "language[_TERRITORY][.codeset][@modifier]"
  const auto end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  const auto sep = locale.find_first_of("_-");
  const std::string_view language = locale.substr(0, sep);
  const std::string_view territory =
      sep == std::string_view::npos ? std::string_view() : locale.substr(sep + 1);
  if (language == "zh")
    return territory == "TW" || territory == "HK" || territory == "MO" ? "繁體中文" : "简体中文";
  if (language == "ja") return "日本語";
  if (language == "ko") return "한국어";
  return "English";
}

std::string system_primary_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return primary_language_for_locale(value);
  }
  return primary_language_for_locale("");
}

std::expected<Config, QuorixError> load_config() {
  const auto path = config_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A first start speaks the desktop's language; a file, once written, keeps the user's.
    Config fresh;
    fresh.primary_language = system_primary_language();
    return fresh;
  }
  auto text = read_text(path);
  if (!text)
    return std::unexpected(QuorixError::config(fmt::format("read {}: {}", path.string(), text.error())));
  auto config = parse_text(*text);
  if (!config)
    return std::unexpected(
        QuorixError::config(fmt::format("parse {}: {}", path.string(), config.error().message())));
  return std::move(*config);
}

std::expected<void, QuorixError> save_config(const Config& config) {
  auto yaml = serde::to_yaml(config);
  if (!yaml)
    return std::unexpected(QuorixError::config(fmt::format("serialize config: {}", yaml.error().message())));
  const auto path = config_path();
  auto write_error = [&](std::error_code err) {
    return std::unexpected(
        QuorixError::config(fmt::format("write {}: {}", path.string(), os_error_text(err))));
  };
  // A link named config.yaml is replaced by the new file, never written through: its target
  // may be anything, anywhere. A file the user made read-only keeps its protection, as a
  // write into it would.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return write_error(last_error());
    ::close(fd);
    if (S_ISREG(st.st_mode))
      if (auto kept = keep_unreadable(path); !kept) return kept;
  }
  runtime::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto r = runtime::write_file_atomic(path, *yaml, options); !r) return write_error(r.error());
  return {};
}

nlohmann::ordered_json config_to_json(const Config& config) { return serde::to_json_value(config); }

std::expected<Config, serde::Error> config_from_json(const nlohmann::json& value) {
  return serde::from_json_value<Config>(value);
}

std::expected<Config, serde::Error> config_from_json(const nlohmann::ordered_json& value) {
  return serde::from_json_value<Config>(value);
}

}  // namespace quorix_core::config

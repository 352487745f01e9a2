#include "app/commands/subagent_skills.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "app/plugins/pelion/versions.hpp"
#include "app/framework/state.hpp"
#include "core/account/authed_request.hpp"
#include "core/account/backend.hpp"
#include "core/account/tokens.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/file_names.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/base64.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::commands::subagent_skills {

namespace fs = std::filesystem;
namespace net = quorix_core::net;
using quorix_core::runtime::os_error_text;
using quorix_core::text::from_utf8_lossy;
using quorix_core::text::is_valid_utf8;

namespace {

constexpr std::string_view kSeededMarker = ".seeded-demo-skills";
// The seeded list holds a few slugs; anything much larger was not written by us.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
// How much of a SKILL.md a listing reads for its front matter.
constexpr std::size_t kFrontMatterBytes = 64 * 1024;

std::string path_text(const fs::path& p) { return from_utf8_lossy(p.native()); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// At most `limit` bytes of `p`; `truncated` tells whether the file held more.
std::expected<std::string, std::string> read_prefix(const fs::path& p, std::size_t limit, bool& truncated) {
  // A pipe planted in a skill's folder would hold the open or the read for ever.
  auto opened = quorix_core::runtime::open_regular_file(p);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // In pieces, so a small file costs a small buffer whatever the limit.
  std::string text;
  std::vector<char> piece(64 * 1024);
  while (text.size() <= limit) {
    const std::size_t want = std::min(piece.size(), limit + 1 - text.size());
    const ssize_t n = ::read(fd, piece.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(std::error_code(error, std::generic_category())));
    }
    if (n == 0) break;
    text.append(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  truncated = text.size() > limit;
  if (truncated) text.resize(limit);
  return text;
}

std::expected<std::string, std::string> read_whole(const fs::path& p) {
  bool truncated = false;
  auto text = read_prefix(p, kMaxMarkerBytes, truncated);
  if (text && truncated) return std::unexpected(fmt::format("larger than {} bytes", kMaxMarkerBytes));
  return text;
}

std::string too_large(std::uint64_t limit) { return fmt::format("SKILL.md larger than {} bytes", limit); }

// Creates or replaces `p` with `text`, owner-only. The new file is renamed over the old one, so
// a link planted at the name is replaced, never written through.
std::expected<void, std::string> write_text(const fs::path& p, std::string_view text) {
  auto written = quorix_core::runtime::write_file_atomic(p, text, {.mode = 0600, .before_rename = {}});
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

std::string_view strip_all(std::string_view v, char quote) {
  while (!v.empty() && v.front() == quote) v.remove_prefix(1);
  while (!v.empty() && v.back() == quote) v.remove_suffix(1);
  return v;
}

// Only the head of the file: the block sits at its top, and a listing must not read whole
// files of any size.
FrontMatter read_front_matter(const fs::path& file) {
  FrontMatter fm;
  bool truncated = false;
  auto text = read_prefix(file, kFrontMatterBytes, truncated);
  if (!text) return fm;
  if (truncated) {
    // The last line may be cut anywhere; it is not read.
    const auto nl = text->rfind('\n');
    text->resize(nl == std::string::npos ? 0 : nl + 1);
  }
  if (!is_valid_utf8(*text)) return fm;
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  using quorix_core::text::trim;
  if (lines.empty() || trim(lines[0]) != "---") return fm;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line == "---") break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = strip_all(strip_all(trim(line.substr(colon + 1)), '"'), '\'');
    if (key == "name") fm.name = std::string(value);
    if (key == "description") fm.description = std::string(value);
  }
  return fm;
}

// Whether `p` lies strictly inside `root`, compared component by component.
bool strictly_inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == p.end() || *i != *r) return false;
  return i != p.end();
}

bool visible_name(const fs::path& name) {
  const auto& n = name.native();
  return !n.empty() && n[0] != '.';
}

std::set<std::string> read_seeded(const fs::path& root) {
  std::set<std::string> out;
  auto text = read_whole(root / kSeededMarker);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty()) out.emplace(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void remember_seeded(const fs::path& root, const std::set<std::string>& slugs) {
  std::string text;
  for (const auto& s : slugs) text += s + "\n";
  (void)quorix_core::runtime::write_file_atomic(root / kSeededMarker, text,
                                                {.mode = 0600, .before_rename = {}});
}

std::expected<std::vector<std::string>, std::string> seed(const fs::path& root_dir, bool skip_seeded_before) {
  std::error_code root_ec;
  fs::create_directories(root_dir, root_ec);
  if (root_ec) return std::unexpected("create skills dir: " + os_error_text(root_ec));
  const fs::path* root = &root_dir;
  auto seeded = read_seeded(*root);
  const auto seeded_before = seeded;
  std::vector<std::string> written;
  std::optional<std::string> failure;
  for (const auto& row : DEMO_SKILLS) {
    const std::string slug(row.slug);
    const fs::path dir = *root / slug;
    if (exists_as_anything(dir / kSkillFile) || (skip_seeded_before && seeded.contains(slug))) {
      seeded.insert(slug);
      continue;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      failure = fmt::format("create {}: {}", slug, os_error_text(ec));
      break;
    }
    if (auto w = write_text(dir / kSkillFile, row.text); !w) {
      failure = fmt::format("write {}/SKILL.md: {}", slug, w.error());
      break;
    }
    seeded.insert(slug);
    written.push_back(slug);
  }
  if (seeded != seeded_before) remember_seeded(*root, seeded);
  if (failure) return std::unexpected(*failure);
  return written;
}

std::string strip_suffixes(std::string name, std::string_view suffix) {
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

std::expected<std::string, std::string> write_markdown_skill(const fs::path& root, const std::string& slug,
                                                             std::string_view content) {
  if (const auto limit = package_limits().max_skill_file_bytes; content.size() > limit)
    return std::unexpected("write SKILL.md: " + too_large(limit));
  const fs::path dir = root / slug;
  // A link at the skill's name must not carry the write out of the skills folder.
  if (!quorix_core::runtime::resolves_inside(dir, root))
    return std::unexpected(std::string("create skill dir: the folder is a link out of the skills folder"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create skill dir: " + os_error_text(ec));
  if (auto w = write_text(dir / kSkillFile, content); !w)
    return std::unexpected("write SKILL.md: " + w.error());
  return slug;
}

// ---- backend install ----------------------------------------------------------------

std::string encode_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool visible_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host.starts_with("127.") || host == "[::1]" ||
         host == "::1";
}

// Checks one package address (the Location or a later redirect): the absolute address, or why
// it is refused.
std::expected<std::string, std::string> package_address(std::string_view location, std::string_view base,
                                                        bool has_digest) {
  boost::urls::url resolved;
  if (base.empty()) {
    auto parsed = boost::urls::parse_uri(location);
    if (!parsed) return std::unexpected(std::string("fetch zip: invalid address"));
    resolved = *parsed;
  } else {
    auto b = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!b || !ref) return std::unexpected(std::string("fetch zip: invalid address"));
    resolved = *b;
    if (!resolved.resolve(*ref)) return std::unexpected(std::string("fetch zip: invalid address"));
  }
  const std::string scheme = quorix_core::text::to_lower(resolved.scheme());
  if (scheme != "http" && scheme != "https")
    return std::unexpected(std::string("fetch zip: address is not http or https"));
  if (!has_digest && scheme != "https" && !loopback_host(resolved.encoded_host()))
    return std::unexpected(std::string("fetch zip: insecure address without x-skill-sha256"));
  return std::string(resolved.buffer());
}

net::HttpClient no_redirect_client() {
  net::HttpClientOptions options;
  options.follow_redirects = false;
  options.timeout = std::chrono::milliseconds(0);
  return net::HttpClient(options);
}

// GETs the package, following at most ten redirects, each checked like the first address.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_package(std::string address,
                                                                              bool has_digest) {
  const auto limits = package_limits();
  const auto limit = limits.max_archive_bytes;
  net::HttpClient client = no_redirect_client();
  for (int hop = 0; hop <= 10; ++hop) {
    net::HttpRequest request;
    request.url = address;
    request.connect_timeout = limits.connect_timeout;
    request.idle_timeout = limits.idle_timeout;
    auto op = client.open(std::move(request));
    auto opened = co_await std::move(op);
    if (!opened) co_return std::unexpected("fetch zip: " + opened.error().message);
    const int status = opened->status();
    if (status >= 300 && status <= 399) {
      auto location = opened->headers().get("Location");
      if (!location) co_return std::unexpected("fetch zip: HTTP " + net::status_text(status));
      auto next = package_address(*location, address, has_digest);
      if (!next) co_return std::unexpected(next.error());
      address = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299)
      co_return std::unexpected("fetch zip: HTTP " + net::status_text(status));
    std::string body;
    while (true) {
      auto piece_op = opened->next();
      auto piece = co_await std::move(piece_op);
      if (!piece) co_return std::unexpected("read zip: " + piece.error().message);
      if (!*piece) break;
      body += **piece;
      if (body.size() > limit)
        co_return std::unexpected(fmt::format("fetch zip: package larger than {} bytes", limit));
    }
    co_return body;
  }
  co_return std::unexpected(std::string("fetch zip: too many redirects"));
}

}  // namespace

// ---- settings and paths ---------------------------------------------------------------

fs::path skills_root() {
  return quorix_app::plugins::pelion::installer::pelion_root_dir() / "home" / "skills";
}

std::expected<fs::path, std::string> ensure_skills_root() {
  const fs::path root = skills_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("create skills dir: " + os_error_text(ec));
  return root;
}

std::string sanitize_slug(std::string_view name) {
  std::string out;
  for (char32_t c : quorix_core::text::code_points(name)) {
    if (c == U'_' || quorix_core::text::is_alphanumeric(c))
      quorix_core::text::append_utf8(out, c);
    else
      out += '-';
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::expected<fs::path, std::string> safe_skill_path(const fs::path& root, std::string_view slug) {
  auto invalid = [&] { return std::unexpected("invalid slug: " + std::string(slug)); };
  if (slug.empty() || slug.find('\\') != std::string_view::npos) return invalid();
  fs::path out = root;
  std::string_view rest = slug;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment.front() == '.') return invalid();
    out /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

void collect_skills_within(const fs::path& root, const fs::path& folder, const std::string& rel, int depth,
                           std::vector<SkillSummary>& out) {
  // A link may point anywhere: only what resolves inside the skills folder is read.
  if (!quorix_core::runtime::resolves_inside(folder, root)) return;
  if (is_file(folder / kSkillFile)) {
    // A SKILL.md that is a link out of the folder makes a skill, but is not read.
    const FrontMatter fm = quorix_core::runtime::resolves_inside(folder / kSkillFile, root)
                               ? read_front_matter(folder / kSkillFile)
                               : FrontMatter{};
    const auto slash = rel.rfind('/');
    out.push_back({rel, fm.name.value_or(slash == std::string::npos ? rel : rel.substr(slash + 1)),
                   fm.description.value_or(""), path_text(folder), true});
    return;
  }
  if (depth > 3) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (!visible_name(name) || !is_valid_utf8(name.native()) || !is_dir(it->path())) continue;
    collect_skills_within(root, it->path(), rel + "/" + name.native(), depth + 1, out);
  }
}

}  // namespace

void collect_skills(const fs::path& folder, const std::string& rel, int depth,
                    std::vector<SkillSummary>& out) {
  collect_skills_within(skills_root(), folder, rel, depth, out);
}

std::expected<std::vector<SkillSummary>, std::string> list_skills() {
  auto root = ensure_skills_root();
  if (!root) return std::unexpected(root.error());
  std::vector<SkillSummary> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!visible_name(name) || !is_valid_utf8(name) || !is_dir(it->path())) continue;
    if (!quorix_core::runtime::resolves_inside(it->path(), *root)) continue;
    const auto before = out.size();
    collect_skills_within(*root, it->path(), name, 0, out);
    if (out.size() == before) out.push_back({name, name, "", path_text(it->path()), false});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  return out;
}

std::expected<std::string, std::string> view_skill(std::string_view slug) {
  const fs::path root = skills_root();
  auto dir = safe_skill_path(root, slug);
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / kSkillFile;
  if (!is_file(file)) return std::unexpected(fmt::format("SKILL.md not found in {}", slug));
  if (!quorix_core::runtime::resolves_inside(file, root))
    return std::unexpected("invalid slug: " + std::string(slug));
  const auto limit = package_limits().max_skill_file_bytes;
  bool truncated = false;
  auto text = read_prefix(file, limit, truncated);
  if (!text) return std::unexpected("read SKILL.md: " + text.error());
  if (truncated) return std::unexpected("read SKILL.md: " + too_large(limit));
  if (!is_valid_utf8(*text))
    return std::unexpected(std::string("read SKILL.md: stream did not contain valid UTF-8"));
  return *text;
}

Result delete_skill(std::string_view slug) {
  const fs::path root = skills_root();
  auto dir = safe_skill_path(root, slug);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  (void)fs::status(*dir, ec);
  if (ec) return std::unexpected(fmt::format("skill not found: {}", slug));
  // The folders above the skill must resolve inside the skills folder; a link as the skill
  // itself is removed, never what it points at.
  if (!quorix_core::runtime::resolves_inside(dir->parent_path(), root, true))
    return std::unexpected("invalid slug: " + std::string(slug));
  fs::remove_all(*dir, ec);
  if (ec) return std::unexpected("delete skill dir: " + os_error_text(ec));
  for (fs::path p = dir->parent_path(); strictly_inside(p, root); p = p.parent_path()) {
    fs::directory_iterator it(p, ec);
    if (ec) break;
    bool visible = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string n = it->path().filename().native();
      if (visible_name(n) || !is_valid_utf8(n)) {
        visible = true;
        break;
      }
    }
    if (visible || ec) break;
    fs::remove_all(p, ec);
    if (ec) break;
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> seed_demo_skills() { return seed(skills_root(), false); }
std::expected<std::vector<std::string>, std::string> seed_demo_skills_at_startup() {
  return seed(skills_root(), true);
}

void start_startup_seeding() {
  // The folder is fixed before the thread starts, so it writes where the start looked.
  std::thread([root = skills_root()] {
    namespace log = quorix_core::runtime::log;
    if (const auto removed = remove_install_leftovers(root); removed > 0)
      log::info("quorix_app", "[startup-seed] removed {} unfinished skill installs", removed);
    auto seeded = seed(root, true);
    if (!seeded)
      log::warn("quorix_app", "[startup-seed] seed demo skills failed: {}", seeded.error());
    else if (!seeded->empty())
      log::info("quorix_app", "[startup-seed] seeded {} demo skills", seeded->size());
  }).detach();
}

// ---- packages and imports -------------------------------------------------------------

std::expected<std::string, std::string> import_from_zip(std::string_view filename, std::string_view base64) {
  const auto limit = package_limits().max_archive_bytes;
  if (base64.size() / 4 * 3 > limit + 3)
    return std::unexpected(fmt::format("decode base64: archive larger than {} bytes", limit));
  auto bytes = quorix_core::text::decode_base64_checked(base64);
  if (!bytes) return std::unexpected("decode base64: " + bytes.error());
  if (bytes->size() > limit)
    return std::unexpected(fmt::format("decode base64: archive larger than {} bytes", limit));
  auto root = ensure_skills_root();
  if (!root) return std::unexpected(root.error());
  const std::string slug = sanitize_slug(strip_suffixes(std::string(filename), ".zip"));
  if (slug.empty()) return std::unexpected(std::string("invalid filename"));
  if (auto done = install_zip_to(*root / slug, *bytes); !done) return std::unexpected(done.error());
  return slug;
}

std::expected<std::string, std::string> import_from_path(std::string_view path) {
  const fs::path source{std::string(path)};
  const std::string component = source.filename().native();
  if (component.empty() || component == "." || component == ".." || !is_valid_utf8(component))
    return std::unexpected(std::string("invalid path"));
  auto root = ensure_skills_root();
  if (!root) return std::unexpected(root.error());
  if (quorix_core::text::to_lower(component).ends_with(".zip")) {
    const auto limit = package_limits().max_archive_bytes;
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (!ec && size > limit)
      return std::unexpected(fmt::format("read zip: archive larger than {} bytes", limit));
    auto bytes = quorix_core::runtime::read_regular_file(source);
    if (!bytes) return std::unexpected("read zip: " + bytes.error());
    if (bytes->size() > limit)
      return std::unexpected(fmt::format("read zip: archive larger than {} bytes", limit));
    const std::string slug = sanitize_slug(strip_suffixes(component, ".zip"));
    if (slug.empty()) return std::unexpected(std::string("invalid filename"));
    if (auto done = install_zip_to(*root / slug, *bytes); !done) return std::unexpected(done.error());
    return slug;
  }
  // The page names the path: only a skill's own file is taken, never any other file the user
  // can read.
  if (component != "SKILL.md")
    return std::unexpected(std::string("only a SKILL.md file or a skill archive (.zip) can be imported"));
  const std::string folder = source.parent_path().filename().native();
  if (folder.empty() || folder == "." || folder == ".." || !is_valid_utf8(folder))
    return std::unexpected(std::string("invalid path"));
  const auto limit = package_limits().max_skill_file_bytes;
  std::error_code size_ec;
  if (const auto size = fs::file_size(source, size_ec); !size_ec && size > limit)
    return std::unexpected("read file: " + too_large(limit));
  auto text = quorix_core::runtime::read_regular_file(source);
  if (!text) return std::unexpected("read file: " + text.error());
  if (text->size() > limit) return std::unexpected("read file: " + too_large(limit));
  if (!is_valid_utf8(*text))
    return std::unexpected(std::string("read file: stream did not contain valid UTF-8"));
  // The skill is named after its folder.
  const std::string slug = sanitize_slug(folder);
  if (slug.empty()) return std::unexpected(std::string("invalid filename"));
  return write_markdown_skill(*root, slug, *text);
}

std::expected<std::string, std::string> import_from_content(std::string_view filename,
                                                            std::string_view content) {
  auto root = ensure_skills_root();
  if (!root) return std::unexpected(root.error());
  const std::string slug =
      sanitize_slug(strip_suffixes(strip_suffixes(std::string(filename), ".md"), ".markdown"));
  if (slug.empty()) return std::unexpected(std::string("invalid filename"));
  return write_markdown_skill(*root, slug, content);
}

// ---- the backend's catalogue -------------------------------------------------------------

std::expected<nlohmann::json, std::string> take_pending_skill_install(AppState& state) {
  auto lock = lock_or_recover(state.pending_skill_mutex);
  auto value = std::exchange(state.pending_skill_install, std::nullopt);
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

boost::asio::awaitable<std::expected<std::string, std::string>> install_skill_by_slug(
    std::string slug_in, std::string version_in) {
  const std::string slug(quorix_core::text::trim(slug_in));
  const std::string version(quorix_core::text::trim(version_in));
  if (slug.empty() || version.empty()) co_return std::unexpected(std::string("slug/version required"));
  auto root = ensure_skills_root();
  if (!root) co_return std::unexpected(root.error());
  auto dest = safe_skill_path(*root, slug);
  if (!dest) co_return std::unexpected(dest.error());
  if (!quorix_core::runtime::resolves_inside(dest->parent_path(), *root, true))
    co_return std::unexpected("invalid slug: " + slug);

  net::HttpClient client = no_redirect_client();
  std::string address = quorix_core::account::api_base_url() + "/api/v1/skills/";
  {
    std::string_view rest = slug;
    bool first = true;
    while (true) {
      const auto slash = rest.find('/');
      if (!first) address += '/';
      first = false;
      address += encode_segment(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  address += "/download";

  auto token_op = quorix_core::account::get_valid_access_token();
  auto token = co_await std::move(token_op);
  if (!token) co_return std::unexpected(token.error());
  auto get_op = quorix_core::account::send_get(client, address, {{"version", version}}, *token);
  auto response = co_await std::move(get_op);
  if (!response)
    co_return std::unexpected(fmt::format("download {} v{}: {}", slug, version, response.error().message));
  if (response->status == 401) {
    auto refresh_op = quorix_core::account::refresh_and_save();
    auto refreshed = co_await std::move(refresh_op);
    if (!refreshed) co_return std::unexpected(refreshed.error());
    auto retry_op =
        quorix_core::account::send_get(client, address, {{"version", version}}, refreshed->access_token);
    response = co_await std::move(retry_op);
    if (!response)
      co_return std::unexpected(
          fmt::format("download {} v{} (retry): {}", slug, version, response.error().message));
  }
  if (response->status < 300 || response->status > 399)
    co_return std::unexpected(
        fmt::format("download {} v{}: HTTP {}", slug, version, net::status_text(response->status)));
  const auto location = response->headers.get("Location");
  if (!location || !visible_header_text(*location))
    co_return std::unexpected(std::string("download redirect missing Location"));
  std::optional<std::string> digest;
  if (auto d = response->headers.get("x-skill-sha256"); d && visible_header_text(*d))
    digest = quorix_core::text::to_lower(*d);

  auto first = package_address(*location, "", digest.has_value());
  if (!first) co_return std::unexpected(first.error());
  auto fetch_op = fetch_package(std::move(*first), digest.has_value());
  auto body = co_await std::move(fetch_op);
  if (!body) co_return std::unexpected(body.error());
  if (digest) {
    const std::string got = sha256_hex(*body);
    if (got != *digest)
      co_return std::unexpected(fmt::format("sha256 mismatch: expected {}, got {}", *digest, got));
  }
  if (auto done = install_zip_to(*dest, *body); !done) co_return std::unexpected(done.error());
  co_return slug;
}

}  // namespace quorix_app::commands::subagent_skills

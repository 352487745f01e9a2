// The recording commands: audio saved and read back as bytes, the upload's progress, the
// pending-upload rows, screenshots as highlights and the import of a cloud meeting.
#include "app/commands/meeting_recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "app/commands/meeting.hpp"
#include "app/commands/registry.hpp"
#include "app/platform/display.hpp"
#include "app/platform/screen_png.hpp"
#include "app/framework/app_handle.hpp"
#include "core/config/config.hpp"
#include "core/config/remote_service.hpp"
#include "core/meeting/cloud_import.hpp"
#include "core/net/http_types.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/serde/serde.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::commands::meeting {

namespace {

namespace fs = std::filesystem;
namespace m = quorix_core::meeting;
using quorix_core::serde::field;
using quorix_core::serde::record;
using quorix_core::serde::tag;

constexpr std::uint32_t kScreenshotWidth = 1600;

struct SetAudioUrlInput {
  std::string meeting_id{};
  std::string audio_remote_url{};
  std::optional<std::int64_t> duration_ms{};
};
QUORIX_RECORD(SetAudioUrlInput, meeting_id, audio_remote_url, duration_ms)

struct CaptureScreenshotInput {
  std::string meeting_id{};
  std::int64_t elapsed_ms = 0;
  std::optional<std::string> note{};
};
QUORIX_RECORD(CaptureScreenshotInput, meeting_id, elapsed_ms, note)

struct CaptureScreenshotResult {
  std::int64_t highlight_id = 0;
  std::string image_path{};
};
QUORIX_RECORD(CaptureScreenshotResult, highlight_id, image_path)

struct CloudArgs {
  m::CloudSyncMeeting meeting;
};
constexpr auto serde_record(tag<CloudArgs>) {
  return record<CloudArgs>("CloudArgs", field("meeting", &CloudArgs::meeting));
}

struct MarkUploadingArgs {
  std::string meeting_id{};
  std::int64_t duration_ms = 0;
  std::string mode{};
};
constexpr auto serde_record(tag<MarkUploadingArgs>) {
  using A = MarkUploadingArgs;
  return record<A>("MarkUploadingArgs", field("meetingId", &A::meeting_id),
                   field("durationMs", &A::duration_ms), field("mode", &A::mode));
}

struct PathArgs {
  std::string path{};
};
constexpr auto serde_record(tag<PathArgs>) {
  return record<PathArgs>("PathArgs", field("path", &PathArgs::path));
}

std::string path_text(const fs::path& p) { return quorix_core::text::from_utf8_lossy(p.native()); }

fs::path meetings_root() { return quorix_core::config::config_dir() / "meetings"; }

// The value of a request header, none when absent (an empty value is present).
std::optional<std::string> header_of(const Payload& payload, std::string_view name) {
  for (const auto& [key, value] : payload.headers)
    if (quorix_core::net::header_name_equal(key, name)) return value;
  return std::nullopt;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// A meeting id names one folder, never a path.
bool usable_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Replaces `file` with `bytes` through a temporary file and a rename, owner-only: a save cut
// short leaves the previous recording whole, and a link planted at the name is replaced, never
// written through. The system's error text on failure.
std::expected<void, std::string> write_file(const fs::path& file, const void* data, std::size_t size) {
  const std::string_view bytes(static_cast<const char*>(data), size);
  auto written = quorix_core::runtime::write_file_atomic(file, bytes, {.mode = 0600, .before_rename = {}});
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// The meeting's own folder, when the id names one folder that resolves inside the meetings
// folder (a link there could lead anywhere).
std::optional<fs::path> meeting_folder(std::string_view id) {
  if (!usable_folder_name(id)) return std::nullopt;
  const fs::path dir = meetings_root() / std::string(id);
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) return std::nullopt;
  return dir;
}

struct Picked {
  std::mutex mutex;
  std::set<fs::path> files;  // canonical paths
};
Picked& picked() {
  static Picked p;
  return p;
}

bool is_under(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == file.end() || *f != *r) return false;
  return f != file.end();
}

// The whole of a file the front-end may read: under the meetings folder (symbolic links
// resolved) or picked in this run, a regular file and no larger than a bridge message.
// Every failure text starts with `prefix`.
std::expected<Bytes, std::string> read_audio_file(const fs::path& path, std::string_view prefix) {
  auto fail = [&](std::string_view cause) {
    return std::unexpected(std::string(prefix) + std::string(cause));
  };
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  bool allowed = false;
  if (const fs::path root = fs::canonical(meetings_root(), ec); !ec) allowed = is_under(real, root);
  if (!allowed) {
    std::lock_guard lock(picked().mutex);
    allowed = picked().files.contains(real);
  }
  if (!allowed) return fail("not a meeting recording");
  // O_NONBLOCK: a FIFO put in place after the check must not hold the dispatcher.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxAudioRead) {
    ::close(fd);
    return fail("file too large");
  }
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

struct ScreenSource {
  std::mutex mutex;
  std::shared_ptr<platform::ScreenCapture> screen;
};
ScreenSource& screen_source() {
  static ScreenSource s;
  return s;
}

std::shared_ptr<platform::ScreenCapture> current_screen() {
  ScreenSource& s = screen_source();
  std::lock_guard lock(s.mutex);
  if (!s.screen) s.screen = platform::default_screen_capture();
  return s.screen;
}

Outcome save_audio(const Payload& payload) {
  const auto id = header_of(payload, "x-meeting-id");
  if (!id || !visible_ascii(*id) || !usable_folder_name(*id))
    return std::unexpected(std::string("meeting_save_audio: missing x-meeting-id header"));
  std::string ext = "webm";
  if (auto given = header_of(payload, "x-ext");
      given && visible_ascii(*given) && given->find('/') == std::string::npos)
    ext = *given;
  const Bytes* body = payload.bytes();
  if (!body) return std::unexpected(std::string("meeting_save_audio: expects raw binary body"));
  // A recording belongs to a meeting: none is written for an id the store does not know.
  {
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    auto found = (*guard)->get_meeting(*id);
    if (!found) return failed(found.error());
    if (!*found) return std::unexpected("meeting_save_audio: meeting not found: " + *id);
  }

  const auto folder = meeting_folder(*id);
  if (!folder) return std::unexpected("mkdir: " + errno_text(ENOTDIR));
  const fs::path& dir = *folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir: " + ec.message());
  const fs::path file = dir / ("audio." + ext);
  if (auto w = write_file(file, body->data(), body->size()); !w)
    return std::unexpected("write audio: " + w.error());

  auto guard = db();
  if (!guard) return std::unexpected(guard.error());
  m::MeetingFieldUpdate fields;
  fields.audio_local_path = path_text(file);
  // The file is what recovery and transcription read: the meeting names its container.
  fields.audio_format = ext;
  if (auto r = (*guard)->update_meeting_fields(*id, fields); !r) return failed(r.error());
  return json_answer();
}

Outcome read_audio(const Args& args) {
  auto a = args.decode<MeetingIdArgs>();
  if (!a) return std::unexpected(a.error());
  std::string stored;
  {
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    auto found = (*guard)->get_meeting(a->meeting_id);
    if (!found) return failed(found.error());
    if (!*found || !(*found)->audio_local_path)
      return std::unexpected(std::string("meeting_read_audio: no local audio path"));
    stored = *(*found)->audio_local_path;
  }
  auto bytes = read_audio_file(stored, "read audio: ");
  if (!bytes) return std::unexpected(bytes.error());
  return Outcome(std::in_place, std::in_place_index<1>, std::move(*bytes));
}

Outcome read_local_audio(const Args& args) {
  auto a = args.decode<PathArgs>();
  if (!a) return std::unexpected(a.error());
  auto bytes = read_audio_file(a->path, "read audio file: ");
  if (!bytes) return std::unexpected(bytes.error());
  return Outcome(std::in_place, std::in_place_index<1>, std::move(*bytes));
}

Outcome set_audio_url(const Args& args) {
  auto a = args.decode<InputArgs<SetAudioUrlInput>>();
  if (!a) return std::unexpected(a.error());
  const SetAudioUrlInput& in = a->input;
  auto guard = db();
  if (!guard) return std::unexpected(guard.error());
  m::MeetingFieldUpdate fields;
  fields.ended_at = quorix_core::config::now_unix_seconds();
  fields.duration_ms = in.duration_ms;
  fields.audio_remote_url = in.audio_remote_url;
  if (auto r = (*guard)->update_meeting_fields(in.meeting_id, fields); !r) return failed(r.error());
  if (auto r = (*guard)->update_meeting_status(in.meeting_id, m::MeetingStatus::Uploading); !r)
    return failed(r.error());
  return json_answer();
}

Outcome mark_uploading(const Args& args) {
  auto a = args.decode<MarkUploadingArgs>();
  if (!a) return std::unexpected(a.error());
  auto guard = db();
  if (!guard) return std::unexpected(guard.error());
  m::MeetingFieldUpdate fields;
  fields.ended_at = quorix_core::config::now_unix_seconds();
  fields.duration_ms = a->duration_ms;
  if (auto r = (*guard)->update_meeting_fields(a->meeting_id, fields); !r) return failed(r.error());
  if (auto r = (*guard)->update_meeting_status(a->meeting_id, m::MeetingStatus::Uploading); !r)
    return failed(r.error());
  if (auto r =
          (*guard)->upsert_pending_upload(a->meeting_id, a->mode, quorix_core::config::now_unix_seconds());
      !r)
    return failed(r.error());
  return json_answer();
}

Outcome capture_screenshot(CommandContext& ctx, const Args& args) {
  auto a = args.decode<InputArgs<CaptureScreenshotInput>>();
  if (!a) return std::unexpected(a.error());
  const CaptureScreenshotInput& in = a->input;

  std::unique_ptr<platform::DisplayProvider> own_displays;
  platform::DisplayProvider* displays = ctx.app ? ctx.app->displays : nullptr;
  if (!displays) {
    own_displays = platform::default_display_provider();
    displays = own_displays.get();
  }
  auto screen = current_screen();
  auto b64 = platform::capture_full_screen_to_png_base64(*screen, *displays, kScreenshotWidth);
  if (!b64) return std::unexpected(std::string("屏幕录制权限未授权或截屏失败"));
  std::string png;
  if (!quorix_core::text::decode_base64(*b64, png))
    return std::unexpected(std::string("decode b64: invalid Base64 text"));

  if (!usable_folder_name(in.meeting_id))
    return std::unexpected(std::string("meeting_capture_screenshot: invalid meeting_id"));
  const auto folder = meeting_folder(in.meeting_id);
  if (!folder) return std::unexpected("mkdir: " + errno_text(ENOTDIR));
  const fs::path dir = *folder / "screenshots";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir: " + ec.message());
  const fs::path file = dir / (new_uuid() + ".png");
  if (auto w = write_file(file, png.data(), png.size()); !w)
    return std::unexpected("write png: " + w.error());
  const fs::path real = fs::canonical(file, ec);
  const std::string image_path = path_text(ec ? file : real);

  auto guard = db();
  if (!guard) return std::unexpected(guard.error());
  auto id = (*guard)->add_highlight(m::Highlight{.meeting_id = in.meeting_id,
                                                 .start_ms = in.elapsed_ms,
                                                 .end_ms = in.elapsed_ms,
                                                 .text = in.note.value_or("屏幕截图"),
                                                 .note = std::nullopt,
                                                 .kind = "screenshot",
                                                 .image_path = image_path});
  if (!id) return failed(id.error());
  return json_answer(quorix_core::serde::to_json_value(CaptureScreenshotResult{*id, image_path}));
}

Outcome upsert_from_cloud(const Args& args) {
  auto a = args.decode<CloudArgs>();  // before the lock: a bad record deletes nothing
  if (!a) return std::unexpected(a.error());
  auto guard = db();
  if (!guard) return std::unexpected(guard.error());
  if (auto r = m::import_cloud_meeting(**guard, a->meeting); !r) return failed(r.error());
  return json_answer();
}

}  // namespace

std::expected<void, std::string> remove_meeting_folder(std::string_view meeting_id) {
  // Only a folder of the meetings folder itself; a link there is removed, never followed.
  if (!usable_folder_name(meeting_id)) return {};
  std::error_code ec;
  fs::remove_all(meetings_root() / std::string(meeting_id), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

void allow_picked_file(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(picked().mutex);
  picked().files.insert(real);
}

void set_screen_capture_for_testing(std::shared_ptr<platform::ScreenCapture> screen) {
  ScreenSource& s = screen_source();
  std::lock_guard lock(s.mutex);
  s.screen = std::move(screen);
}

}  // namespace quorix_app::commands::meeting

namespace quorix_app::commands {

void register_meeting_recording_commands(CommandTable& table) {
  using namespace meeting;
  // Runs as a task: the raw body and its headers come whole, and a large recording is not
  // written on the bridge's thread.
  table.add_async("meeting_save_audio",
                  [](CommandContext&, Payload payload) -> boost::asio::awaitable<Outcome> {
                    co_return save_audio(payload);
                  });
  table.add_sync("meeting_read_audio", [](CommandContext&, const Args& args) { return read_audio(args); });
  table.add_sync("meeting_read_local_audio",
                 [](CommandContext&, const Args& args) { return read_local_audio(args); });
  table.add_sync("meeting_set_audio_url",
                 [](CommandContext&, const Args& args) { return set_audio_url(args); });
  table.add_sync("meeting_mark_uploading",
                 [](CommandContext&, const Args& args) { return mark_uploading(args); });
  table.add_sync("meeting_clear_pending_upload", [](CommandContext&, const Args& args) -> Outcome {
    auto a = args.decode<MeetingIdArgs>();
    if (!a) return std::unexpected(a.error());
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    if (auto r = (*guard)->delete_pending_upload(a->meeting_id); !r) return failed(r.error());
    return json_answer();
  });
  table.add_sync("meeting_list_orphaned_uploads", [](CommandContext&, const Args&) -> Outcome {
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    auto rows = (*guard)->list_pending_uploads();
    if (!rows) return failed(rows.error());
    return json_answer(quorix_core::serde::to_json_value(*rows));
  });
  table.add_sync("meeting_capture_screenshot", capture_screenshot);
  table.add_sync("meeting_upsert_from_cloud",
                 [](CommandContext&, const Args& args) { return upsert_from_cloud(args); });
}

}  // namespace quorix_app::commands

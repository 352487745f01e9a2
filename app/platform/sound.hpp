#pragma once
// The sound server: microphones, capture, playback and the output's mute. One implementation
// talks to the desktop's sound server; where none answers, every call says so instead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::platform {

// What every call answers when no sound server can be reached (a prefix: the reason follows).
inline constexpr std::string_view kSoundNotAvailable = "sound server not available";

enum class SampleFormat { I16, F32 };
std::string_view sample_format_name(SampleFormat format);  // "I16", "F32"

struct AudioFormat {
  SampleFormat sample_format = SampleFormat::F32;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::size_t bytes_per_frame() const { return channels * (sample_format == SampleFormat::I16 ? 2u : 4u); }
};

struct AudioDevice {
  std::string name;         // the server's name for the device, stable while it exists
  std::string description;  // what a person reads
  bool is_default = false;
};

// Interleaved frames of one device buffer, valid only during the callback.
struct AudioBlock {
  const void* data = nullptr;
  std::size_t frames = 0;
  AudioFormat format;
};

// Called on the sound server's thread for every block: it must hand the data on and return,
// never wait.
using CaptureCallback = std::function<void(const AudioBlock&)>;
// Fills `frames` interleaved frames at `data` in the stream's format; called on the sound
// server's thread, must not wait.
using PlaybackCallback = std::function<void(void* data, std::size_t frames, const AudioFormat& format)>;
// A stream failed: its device went away, or the server did. The stream delivers nothing more.
using StreamErrorCallback = std::function<void(const std::string& message)>;

struct StreamRequest {
  std::optional<std::string> device;    // none: the default device
  std::optional<AudioFormat> format;    // none: the device's own format
  std::chrono::milliseconds block{10};  // the buffer size asked of the server
};

// A running stream; destroying it stops it, after which no callback runs.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual AudioFormat format() const = 0;
  virtual std::string device() const = 0;
};

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // The microphones (never the monitors of outputs), in the server's order.
  virtual std::expected<std::vector<AudioDevice>, std::string> input_devices() = 0;
  virtual std::expected<AudioFormat, std::string> input_format(const std::optional<std::string>& device) = 0;
  virtual std::expected<AudioFormat, std::string> output_format() = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> open_capture(
      const StreamRequest& request, CaptureCallback on_data, StreamErrorCallback on_error) = 0;
  // Always on the default output.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> open_playback(
      const StreamRequest& request, PlaybackCallback fill, StreamErrorCallback on_error) = 0;
  virtual std::expected<bool, std::string> output_muted() = 0;
  virtual std::expected<void, std::string> set_output_muted(bool muted) = 0;
};

// The desktop's sound server (PulseAudio or PipeWire's Pulse server, PULSE_SERVER honoured,
// never started on demand); it reconnects on the next call after the server went away.
std::shared_ptr<SoundServer> default_sound_server();

}  // namespace quorix_app::platform

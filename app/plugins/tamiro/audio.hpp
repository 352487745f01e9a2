#pragma once
// The one process-wide sink for companion-device microphone audio, and the microphone commands
// to every open device link. Device readers hand PCM to forward_pcm; a session that takes
// companion audio attaches its chunk channel and detaches it at its end. Chunks that arrive while
// no session listens wait (the newest 100) for the next one.
#include <cstdint>
#include <span>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/watch.hpp"

namespace quorix_app::plugins::tamiro::audio {

// 16 kHz mono signed 16-bit little-endian, in the size its source produced.
using PcmChunk = std::vector<std::uint8_t>;

enum class TamiroCmd : std::uint8_t { AudioStart = 0, AudioStop = 1 };

inline constexpr std::size_t PRE_ATTACH_CAPACITY = 100;

// Never blocks and never fails: a full or closed session channel drops the chunk.
void forward_pcm(std::span<const std::uint8_t> chunk);

// Makes the session the sink after replaying the buffered chunks into it; returns the level
// channel (starting at 0.0). A sink still attached is replaced.
quorix_core::runtime::watch::Receiver<float> attach(quorix_core::runtime::mpsc::Sender<PcmChunk> audio_tx);

// Removes the sink and empties the buffer.
void detach();

// A new command channel for a device link; its sending end joins the broadcast list.
quorix_core::runtime::mpsc::Receiver<TamiroCmd> register_cmd_channel();
// Drops every broadcast entry whose channel has closed.
void unregister_cmd_channel();
// Sends the command to every open link; true when at least one took it. A microphone start also
// empties the buffer: audio from before the start was never meant for the session it starts.
bool broadcast(TamiroCmd cmd);

}  // namespace quorix_app::plugins::tamiro::audio

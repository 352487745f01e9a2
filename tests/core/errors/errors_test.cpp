#include "core/errors/errors.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using quorix_core::QuorixError;

struct Case {
  QuorixError error;
  std::string message;
  std::string debug;
};

TEST(QuorixError, EveryVariantHasItsFixedMessageAndDebugForm) {
  const std::vector<Case> cases = {
      {QuorixError::config("remote ASR endpoint is missing"), "config error: remote ASR endpoint is missing",
       R"(Config("remote ASR endpoint is missing"))"},
      {QuorixError::config(""), "config error: ", R"(Config(""))"},
      {QuorixError::asr_connection("refused"), "ASR connection failed: refused",
       R"(AsrConnection("refused"))"},
      {QuorixError::asr_timeout(), "ASR final result timed out", "AsrTimeout"},
      {QuorixError::asr_protocol("bad frame"), "ASR protocol error: bad frame",
       R"(AsrProtocol("bad frame"))"},
      {QuorixError::llm_failed("HTTP 500"), "LLM correction failed: HTTP 500", R"(LlmFailed("HTTP 500"))"},
      {QuorixError::llm_timeout(), "LLM correction timed out", "LlmTimeout"},
      {QuorixError::session_invalid_state("idle", "finish"), "invalid state transition: finish from idle",
       R"(SessionInvalidState { from: "idle", action: "finish" })"},
      {QuorixError::permission_denied("microphone"), "permission denied: microphone",
       R"(PermissionDenied("microphone"))"},
      {QuorixError::paste_failed("no field"), "paste failed: no field", R"(PasteFailed("no field"))"},
      {QuorixError::asr_model_not_found("/m"), "ASR model not found: /m", R"(AsrModelNotFound("/m"))"},
      {QuorixError::audio_buffer("full"), "audio buffer error: full", R"(AudioBuffer("full"))"},
      {QuorixError::database("clear history: locked"), "database error: clear history: locked",
       R"(Database("clear history: locked"))"},
      {QuorixError::internal("x"), "internal error: x", R"(Internal("x"))"},
      {QuorixError::dialog_connection("closed"), "dialog connection failed: closed",
       R"(DialogConnection("closed"))"},
      {QuorixError::dialog_protocol("bad json"), "dialog protocol error: bad json",
       R"(DialogProtocol("bad json"))"},
      // The detail goes in verbatim in the message and escaped in the debug form.
      {QuorixError::internal("a \"b\"\n中\\"), "internal error: a \"b\"\n中\\",
       R"(Internal("a \"b\"\n中\\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(QuorixError, InvalidStateKeepsItsFieldsApart) {
  const auto e = QuorixError::session_invalid_state("recording", "begin");
  EXPECT_EQ(e.kind(), QuorixError::Kind::SessionInvalidState);
  EXPECT_EQ(e.from(), "recording");
  EXPECT_EQ(e.action(), "begin");
  EXPECT_NE(e, QuorixError::session_invalid_state("begin", "recording"));
}

}  // namespace

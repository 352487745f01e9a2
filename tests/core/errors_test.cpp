#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace {

using quorix_core::errors::QuorixError;

TEST(QuorixError, MessagesPutTheirPrefixBeforeTheDetail) {
  const std::pair<QuorixError, std::string> cases[] = {
      {QuorixError::config(""), "config error: "},
      {QuorixError::asr_connection("refused"), "ASR connection failed: refused"},
      {QuorixError::asr_timeout(), "ASR final result timed out"},
      {QuorixError::asr_protocol("x"), "ASR protocol error: x"},
      {QuorixError::llm_failed("x"), "LLM correction failed: x"},
      {QuorixError::llm_timeout(), "LLM correction timed out"},
      {QuorixError::session_invalid_state("idle", "end"), "invalid state transition: end from idle"},
      {QuorixError::permission_denied("x"), "permission denied: x"},
      {QuorixError::paste_failed("x"), "paste failed: x"},
      {QuorixError::asr_model_not_found("x"), "ASR model not found: x"},
      {QuorixError::audio_buffer("x"), "audio buffer error: x"},
      {QuorixError::database("clear history: disk I/O error"), "database error: clear history: disk I/O error"},
      {QuorixError::internal("x"), "internal error: x"},
      {QuorixError::dialog_connection("x"), "dialog connection failed: x"},
      {QuorixError::dialog_protocol("x"), "dialog protocol error: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(QuorixError, DebugFormNamesTheVariant) {
  EXPECT_EQ(QuorixError::database("a \"b\"").debug(), "Database(\"a \\\"b\\\"\")");
  EXPECT_EQ(QuorixError::asr_timeout().debug(), "AsrTimeout");
  EXPECT_EQ(QuorixError::session_invalid_state("idle", "end").debug(),
            "SessionInvalidState { from: \"idle\", action: \"end\" }");
}

}  // namespace

// The dialog service's role detail and role list: a detail that decodes writes back (as the
// cache's "config.json") to text that decodes to the same description; a list either decodes
// or fails with a message.
#include "app/commands/assistant/agent_list.hpp"
#include "app/commands/avatar_cache/records.hpp"
#include "core/serde/serde.hpp"
#include "fuzz/support/check.hpp"

namespace serde = quorix_core::serde;
namespace ac = quorix_app::commands::avatar_cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  auto list = quorix_app::commands::assistant::decode_agent_list(text);
  if (!list) FUZZ_CHECK(!list.error().empty());

  auto first = serde::from_json<ac::AgentDetailResponse>(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return 0;
  }
  const std::string written = serde::to_json(first->agent, 2);
  auto second = serde::from_json<ac::AgentDetail>(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(serde::to_json(*second, 2) == written);
  return 0;
}

// The recognition relay's messages (the handshake's answer and the results after it): nothing
// deeper than the nesting limit is accepted, an accepted result written back as the relay would
// send it reads as the same result, and a handshake accepted is one that said "ready".
#include <nlohmann/json.hpp>

#include "core/asr/relay_event.hpp"
#include "core/serde/json_tree.hpp"
#include "fuzz/support/check.hpp"

namespace asr = quorix_core::asr;
namespace serde = quorix_core::serde;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  const bool too_deep = serde::check_json_depth(text).has_value();

  auto event = asr::parse_relay_event(text);
  if (too_deep) FUZZ_CHECK(!event);
  if (event &&
      (event->kind == asr::RelayEvent::Kind::Partial || event->kind == asr::RelayEvent::Kind::Final)) {
    const nlohmann::json again = {
        {"type", event->kind == asr::RelayEvent::Kind::Partial ? "partial" : "final"}, {"text", event->text}};
    auto reread = asr::parse_relay_event(again.dump());
    FUZZ_CHECK(reread && *reread == *event);
  }
  if (!event) FUZZ_CHECK(!event.error().detail().empty());

  auto ready = asr::parse_relay_ready(text);
  if (too_deep) FUZZ_CHECK(!ready);
  if (ready) {
    auto tree = serde::parse_json_tree(text);
    FUZZ_CHECK(tree && tree->is_object() && tree->value("type", "") == "ready");
  }
  return 0;
}

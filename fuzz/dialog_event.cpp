// The real-time dialog service's text messages: nothing deeper than the nesting limit is
// accepted, and what an event carries on (tool arguments, metrics) can be written out again
// without failing.
#include <variant>

#include "core/dialog/rtvi_event.hpp"
#include "core/serde/json_tree.hpp"
#include "fuzz/support/check.hpp"

namespace dialog = quorix_core::dialog;
namespace serde = quorix_core::serde;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  const bool too_deep = serde::check_json_depth(text).has_value();

  auto event = dialog::parse_text_event(text);
  if (too_deep) FUZZ_CHECK(!event);
  if (!event) return 0;
  if (auto* call = std::get_if<dialog::events::ToolCall>(&*event)) {
    auto reread = serde::parse_json_tree(call->arguments.dump());
    FUZZ_CHECK(reread && *reread == call->arguments);
  }
  if (auto* metrics = std::get_if<dialog::events::Metrics>(&*event)) {
    auto reread = serde::parse_json_tree(metrics->data.dump());
    FUZZ_CHECK(reread && *reread == metrics->data);
  }
  return 0;
}

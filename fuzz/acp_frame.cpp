// One line from the agent process, read the way the protocol client reads it: parsed, told
// apart as response, request or notification, and decoded into its record (a session update's
// payload too). Whatever decodes writes back to a frame that decodes to the same record.
#include "core/acp/schema.hpp"
#include "core/serde/serde.hpp"
#include "fuzz/support/check.hpp"

namespace acp = quorix_core::acp;
namespace serde = quorix_core::serde;

namespace {

template <class T>
void through_record(const acp::Json& tree) {
  auto record = acp::from_tree<T>(tree);
  if (!record) {
    FUZZ_CHECK(!record.error().empty());
    return;
  }
  const acp::Json written = acp::to_tree(*record);
  auto again = acp::from_tree<T>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(acp::to_tree(*again) == written);
}

template <class T>
void through_frame(const acp::Json& tree) {
  auto record = acp::from_tree<T>(tree);
  if (!record) return;
  const std::string line = acp::encode_frame(*record);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto parsed = serde::parse_json(line);
  FUZZ_CHECK(parsed.has_value());
  auto again = acp::from_tree<T>(*parsed);
  FUZZ_CHECK(again.has_value() && acp::encode_frame(*again) == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = serde::parse_json(quorix_fuzz::as_text(data, size));
  if (!parsed) return 0;
  const acp::Json& tree = *parsed;
  const bool has_method = tree.is_object() && tree.contains("method");
  const bool has_id = tree.is_object() && tree.contains("id");
  if (!has_method) {
    through_frame<acp::JsonRpcResponse>(tree);
    through_record<acp::InitializeResponse>(tree);
    through_record<acp::NewSessionResponse>(tree);
    through_record<acp::PromptResponse>(tree);
  } else if (has_id) {
    through_frame<acp::JsonRpcRequest>(tree);
  } else {
    through_frame<acp::JsonRpcNotification>(tree);
    if (auto n = acp::from_tree<acp::JsonRpcNotification>(tree); n && n->params)
      through_record<acp::SessionNotification>(*n->params);
  }
  return 0;
}

// A page's text message on the bridge, read as the bridge reads it (a call {"id", "cmd",
// "args"} or an event {"emit", "payload"}; a refused one answered by its id when its top level
// shows one), and the call's arguments decoded as commands decode them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/args.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/serde.hpp"
#include "fuzz/support/check.hpp"

namespace commands = quorix_app::commands;
namespace serde = quorix_core::serde;

namespace {

// Arguments of the shapes commands take: integers, texts, flags, lists and nested records.
struct Range {
  std::int64_t offset = 0;
  std::optional<std::uint32_t> limit;
};
QUORIX_RECORD(Range, offset, limit)

struct Sample {
  std::string id;
  std::optional<std::string> search;
  std::optional<bool> enabled;
  std::optional<double> weight;
  std::optional<std::vector<std::string>> tags;
  std::optional<Range> range;
};
QUORIX_RECORD(Sample, id, search, enabled, weight, tags, range)

void decode_args(std::string_view cmd, const commands::Payload& payload) {
  const commands::Args args(cmd, payload);
  auto check = [](const auto& value) {
    if (!value) FUZZ_CHECK(value.error().starts_with("invalid args `"));
  };
  check(args.get<std::int64_t>("id"));
  check(args.get<std::string>("text"));
  check(args.get_optional<std::uint8_t>("small"));
  check(args.get_optional<std::vector<std::int32_t>>("ids"));
  check(args.get_optional<std::map<std::string, std::string>>("headers"));
  check(args.get_optional<nlohmann::json>("payload"));
  check(args.get_optional<Range>("range"));
  auto sample = args.decode<Sample>();
  check(sample);
  if (sample) {
    // What decoded writes back to arguments that decode the same.
    commands::Payload again;
    again.body = nlohmann::json(serde::to_json_value(*sample));
    auto second = commands::Args(cmd, again).decode<Sample>();
    FUZZ_CHECK(second.has_value() && serde::to_json(*second) == serde::to_json(*sample));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  auto parsed = serde::parse_json_tree(text);
  if (!parsed) {
    if (auto top = serde::json_top_level_scalars(text)) {
      FUZZ_CHECK(top->is_object());
      for (const auto& [key, value] : top->items()) FUZZ_CHECK(!value.is_structured());
    }
    return 0;
  }
  if (!parsed->is_object()) return 0;
  auto& msg = *parsed;
  if (auto emit = msg.find("emit"); emit != msg.end() && emit->is_string()) return 0;
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  if (id == msg.end() || !id->is_number_integer() || cmd == msg.end() || !cmd->is_string()) return 0;
  commands::Payload payload;
  if (auto args = msg.find("args"); args != msg.end()) payload.body = std::move(*args);
  decode_args(cmd->get_ref<const std::string&>(), payload);
  return 0;
}

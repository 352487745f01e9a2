// The strict record reader on JSON text: the stored session (auth.json), the settings the
// front-end sends, meeting settings, summaries and stored mind maps, the scheduled agent tasks
// (bram_tasks.json), and plain trees. A text that decodes must
// write back to text that decodes to the same record, and nothing nested deeper than the
// reader's limit is ever accepted.
#include "core/account/session_store.hpp"
#include "core/bram_tasks/model.hpp"
#include "core/config/config.hpp"
#include "core/meeting/types.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/serde.hpp"
#include "fuzz/support/check.hpp"

namespace serde = quorix_core::serde;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = serde::from_json<T>(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return;
  }
  // Nothing deeper than the limit gets through.
  FUZZ_CHECK(!serde::check_json_depth(text));
  const std::string written = serde::to_json(*first);
  auto second = serde::from_json<T>(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(serde::to_json(*second) == written);
  // The pretty form reads back the same as well.
  auto third = serde::from_json<T>(serde::to_json(*first, 2));
  FUZZ_CHECK(third.has_value() && serde::to_json(*third) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t choice = quorix_fuzz::take_byte(data, size);
  const std::string_view text = quorix_fuzz::as_text(data, size);
  // The first four choices keep the meaning they had when the corpus was seeded.
  switch (choice % 7) {
    case 0:
      round_trip<quorix_core::account::AuthData>(text);
      break;
    case 1:
      round_trip<quorix_core::config::Config>(text);
      break;
    case 2:
      round_trip<quorix_core::meeting::MeetingSettings>(text);
      break;
    case 3:
      round_trip<quorix_core::meeting::MeetingSummary>(text);
      break;
    case 4:
      round_trip<quorix_core::meeting::MindMap>(text);
      break;
    case 5:
      round_trip<quorix_core::bram_tasks::BramTasksFile>(text);
      break;
    default:
      round_trip<nlohmann::json>(text);
      break;
  }
  return 0;
}

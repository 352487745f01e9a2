// Meeting records from the cloud (the import's strict records, objects or exact-length arrays):
// a record that decodes writes back to text that decodes to the same record, and nothing
// nested deeper than the reader's limit is accepted.
#include "core/meeting/cloud_import.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/serde.hpp"
#include "fuzz/support/check.hpp"

namespace serde = quorix_core::serde;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  auto first = serde::from_json<quorix_core::meeting::CloudSyncMeeting>(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!serde::check_json_depth(text));
  const std::string written = serde::to_json(*first);
  auto second = serde::from_json<quorix_core::meeting::CloudSyncMeeting>(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(serde::to_json(*second) == written);
  return 0;
}

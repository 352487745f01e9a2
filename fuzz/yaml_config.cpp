// config.yaml as the loader reads it (environment references expanded, then the strict YAML
// reader): a document that loads must save to YAML that loads to the same settings.
#include "core/config/config.hpp"
#include "core/serde/serde.hpp"
#include "fuzz/support/check.hpp"

namespace config = quorix_core::config;
namespace serde = quorix_core::serde;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  const std::string expanded = config::expand_env_references(text);
  FUZZ_CHECK(expanded.size() <= text.size() + config::kMaxEnvGrowthBytes);

  auto loaded = serde::from_yaml<config::Config>(expanded);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().message().empty());
    return 0;
  }
  auto saved = serde::to_yaml(*loaded);
  FUZZ_CHECK(saved.has_value());
  auto reloaded = serde::from_yaml<config::Config>(*saved);
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(serde::to_json(*reloaded) == serde::to_json(*loaded));
  // The front-end's JSON form of the same settings reads back too.
  auto from_page = config::config_from_json(config::config_to_json(*loaded));
  FUZZ_CHECK(from_page.has_value() && serde::to_json(*from_page) == serde::to_json(*loaded));
  return 0;
}

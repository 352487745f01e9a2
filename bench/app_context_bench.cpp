#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "app/context/embed_builder.hpp"
#include "app/context/embedded_files.hpp"
#include "app/context/permissions.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctx = quorix_app::context;

// A front-end build of 85 files, one of them a 1 MiB script, compressed once per process.
const ctx::embed::OwnedTable& fixture_table() {
  static std::optional<ctx::embed::EmbedBuild> build;
  static std::optional<ctx::embed::OwnedTable> table;
  if (!table) {
    fs::path dir = fs::temp_directory_path() / ("quorix-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "assets");
    std::string big;
    while (big.size() < (1u << 20))
      big += "export function f" + std::to_string(big.size()) + "() { return 42; }\n";
    std::ofstream(dir / "assets" / "big.js") << big;
    std::ofstream(dir / "index.html") << "<!DOCTYPE html><html><body><div id=\"app\"></div></body></html>";
    for (int i = 0; i < 83; ++i)
      std::ofstream(dir / "assets" / ("chunk-" + std::to_string(i) + ".js")) << "console.log(" << i << ");";
    build = std::move(*ctx::embed::build_frontend_embed(dir, {}));
    fs::remove_all(dir);
    table.emplace(*build);
  }
  return *table;
}

// Lookup alone: one hash, one displacement, one key comparison.
void BM_FrontendLookup(benchmark::State& state) {
  const auto& files = fixture_table().table().files;
  for (auto _ : state) benchmark::DoNotOptimize(files.find("/assets/chunk-42.js"));
}
BENCHMARK(BM_FrontendLookup);

// A full request: path resolution and decompression of a 1 MiB script, as every load pays.
void BM_ResolveLargeScript(benchmark::State& state) {
  const auto& table = fixture_table().table();
  for (auto _ : state) benchmark::DoNotOptimize(ctx::resolve_frontend_path(table, "/assets/big.js?v=1"));
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_ResolveLargeScript)->Unit(benchmark::kMillisecond);

// The permission check the bridge runs before each host operation.
void BM_AuthorizeHostOperation(benchmark::State& state) {
  const auto& table = ctx::command_permissions();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ctx::authorize(table, "plugin:window|start_dragging", ctx::CallSite::local("meeting-mini")));
}
BENCHMARK(BM_AuthorizeHostOperation);

}  // namespace

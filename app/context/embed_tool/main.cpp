// Build step: embeds a front-end build folder into the application library.
// Usage: quorix_embed_frontend <front-end folder> <output folder>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/context/embed_builder.hpp"

int main(int argc, char** argv) {
  namespace embed = quorix_app::context::embed;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <front-end folder> <output folder>\n", argv[0]);
    return 2;
  }
  try {
    std::filesystem::path out = argv[2];
    embed::EmbedOptions options;
    options.blob_dir = out / "blobs";
    auto build = embed::build_frontend_embed(argv[1], options);
    if (!build) {
      std::fprintf(stderr, "quorix_embed_frontend: %s\n", build.error().c_str());
      return 1;
    }
    if (auto w = embed::write_sources(*build, out); !w) {
      std::fprintf(stderr, "quorix_embed_frontend: %s\n", w.error().c_str());
      return 1;
    }
    std::printf("quorix_embed_frontend: %zu files from %s\n", build->records.size(), argv[1]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorix_embed_frontend: %s\n", e.what());
    return 1;
  }
}

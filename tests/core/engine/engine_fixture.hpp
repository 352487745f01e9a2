#pragma once
// A private data folder, the log lines the engine writes, and an engine built over them.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/runtime/logging.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

class EngineTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    sink_ = std::tmpfile();
    quorix_core::runtime::log::init(
        [this](std::string_view line) {
          std::lock_guard lock(lines_mutex_);
          lines_.emplace_back(line);
        },
        "info", sink_);
  }
  void TearDown() override {
    quorix_core::runtime::log::init({}, "info", stderr);
    std::fclose(sink_);
    TempHomeTest::TearDown();
  }

  static quorix_core::QuorixEngine make_engine(quorix_core::engine::EngineOptions options = {}) {
    if (options.runtime_threads == 0) options.runtime_threads = 2;
    auto engine = quorix_core::QuorixEngine::create(std::move(options));
    if (!engine) throw std::runtime_error("engine: " + engine.error().message());
    return std::move(*engine);
  }

  std::filesystem::path config_file() const { return data_dir() / "config.yaml"; }

  void write_config(const std::string& text) const {
    std::filesystem::create_directories(data_dir());
    std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  // The lines holding `needle`.
  std::vector<std::string> lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::FILE* sink_ = nullptr;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quorix_test

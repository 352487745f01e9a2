// The learning loop's hot paths: one text-recognition pass over a dense 1600x900 window image
// with the engine kept warm, the edit monitor's work per key event, and the screen-line match.
#include <allheaders.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "app/plugins/input/keyboard_monitor.hpp"
#include "app/plugins/system/edit_monitor.hpp"
#include "app/plugins/system/screen_ocr.hpp"

namespace {

namespace km = quorix_app::plugins::input::keyboard_monitor;
namespace ocr = quorix_app::plugins::system::screen_ocr;
using quorix_app::platform::Image;

// Runs a program with its output discarded; true when it exits with 0.
bool run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A dense page of text as a window shows it, rendered by Tesseract's own text renderer (11 pt
// at 96 dpi, 1600x900): `lines` of `text(rng)` each, in `font`.
std::optional<Image> dense_page(const std::string& font, int lines,
                                const std::function<std::string(std::mt19937&, int)>& text) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorix-bench-ocr-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(7);
  {
    std::ofstream out(dir / "page.txt");
    for (int line = 0; line < lines; ++line) out << text(rng, line) << '\n';
  }
  const std::string text_path = (dir / "page.txt").string(), out_base = (dir / "page").string();
  std::vector<std::string> args{
      "text2image",  "--text",           text_path, "--outputbase", out_base,  "--font", font,
      "--fonts_dir", "/usr/share/fonts", "--xsize", "1600",         "--ysize", "900",    "--resolution",
      "96",          "--ptsize",         "11",      "--margin",     "16"};
  std::optional<Image> image;
  if (run_quietly(args)) {
    // The first page the renderer made, when the text needs more than one.
    if (PIX* page = pixRead((dir / "page.tif").c_str())) {
      PIX* rgb = pixConvertTo32(page);
      if (rgb) {
        Image out{std::uint32_t(pixGetWidth(rgb)), std::uint32_t(pixGetHeight(rgb)), {}};
        out.bgra.resize(std::size_t(out.width) * out.height * 4);
        for (l_uint32 y = 0; y < out.height; ++y)
          for (l_uint32 x = 0; x < out.width; ++x) {
            l_int32 r = 0, g = 0, b = 0;
            pixGetRGBPixel(rgb, x, y, &r, &g, &b);
            auto* p = &out.bgra[(std::size_t(y) * out.width + x) * 4];
            p[0] = std::uint8_t(b), p[1] = std::uint8_t(g), p[2] = std::uint8_t(r), p[3] = 255;
          }
        image = std::move(out);
        pixDestroy(&rgb);
      }
      pixDestroy(&page);
    }
  }
  std::filesystem::remove_all(dir);
  return image;
}

std::string english_words(std::mt19937& rng, int count) {
  static const char* words[] = {"the",      "report",  "meeting", "send",     "quarterly", "numbers",
                                "update",   "project", "review",  "customer", "team",      "schedule",
                                "tomorrow", "budget",  "design",  "release"};
  std::string line;
  for (int w = 0; w < count; ++w) line += std::string(words[rng() % std::size(words)]) + ' ';
  return line;
}

// English text (DejaVu Sans).
std::optional<Image> dense_english_page() {
  return dense_page("DejaVu Sans", 60, [](std::mt19937& rng, int) { return english_words(rng, 16); });
}

// Traditional Chinese lines between English ones, as a Chinese user's window shows them
// (WenQuanYi Micro Hei): every Chinese line is one English reads unsure of.
std::optional<Image> dense_chinese_page() {
  return dense_page("WenQuanYi Micro Hei", 40, [](std::mt19937& rng, int line) {
    static const char* words[] = {"語音", "輸入", "會議", "報告", "專案", "客戶", "預算", "設計",
                                  "發佈", "明天", "團隊", "審查", "數字", "更新", "寄送", "時間表"};
    if (line % 2 == 0) return english_words(rng, 16);
    std::string text;
    for (int w = 0; w < 20; ++w) text += words[rng() % std::size(words)];
    return text;
  });
}

// One recognition pass over `page` with the language set of the benchmark's argument (English,
// English with Simplified Chinese, English with Traditional Chinese), the engines kept warm.
void recognition_pass(benchmark::State& state, const std::optional<Image>& page) {
  if (!page || page->width != 1600 || page->height != 900) {
    state.SkipWithError(
        "text2image could not render the page (tesseract-ocr, fonts-dejavu-core, fonts-wqy-microhei)");
    return;
  }
  const auto languages = static_cast<quorix_app::platform::RecognitionLanguages>(state.range(0));
  // Warm: the engine starts once per process and is kept.
  if (!ocr::ocr_image(*page, ocr::kCaptureTextBudget, languages)) {
    state.SkipWithError("text recognition not available");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = ocr::ocr_image(*page, ocr::kCaptureTextBudget, languages);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_RecognitionPassDense1600x900(benchmark::State& state) {
  static const std::optional<Image> page = dense_english_page();
  recognition_pass(state, page);
}
void BM_RecognitionPassDenseChinese1600x900(benchmark::State& state) {
  static const std::optional<Image> page = dense_chinese_page();
  recognition_pass(state, page);
}
void language_sets(benchmark::internal::Benchmark* b) {
  using quorix_app::platform::RecognitionLanguages;
  b->ArgName("languages");
  for (auto l : {RecognitionLanguages::English, RecognitionLanguages::EnglishAndSimplifiedChinese,
                 RecognitionLanguages::EnglishAndTraditionalChinese})
    b->Arg(static_cast<int>(l));
}
BENCHMARK(BM_RecognitionPassDense1600x900)
    ->Apply(language_sets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_RecognitionPassDenseChinese1600x900)
    ->Apply(language_sets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// One key event through the monitor: classified on the key source's thread, queued, then
// drained by the watch, which moves its idle deadline.
void BM_EditMonitorPerKeyEvent(benchmark::State& state) {
  auto [tx, rx] = quorix_core::runtime::mpsc::unbounded_channel<km::KeyEvent>();
  quorix_app::platform::KeyEvent key;
  key.down = true;
  key.keysym = "e";
  key.text = "e";
  auto deadline = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)tx.try_send(km::classify(key));
    while (auto event = rx.try_recv())
      if (event->kind != km::KeyEvent::Kind::Enter)
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    benchmark::DoNotOptimize(deadline);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EditMonitorPerKeyEvent);

// The blind watch's match of a full 2000-byte screen text against a dictated sentence.
void BM_FindBestOcrMatch(benchmark::State& state) {
  std::string screen;
  while (screen.size() < 1900) screen += "Quarterly numbers for the design review are attached below\n";
  screen += "Please send the report to Anna before the meeting\n";
  const std::string inserted = "Please send the report to Ana before the meeting";
  for (auto _ : state) {
    auto line = quorix_app::plugins::system::edit_monitor::find_best_ocr_match(screen, inserted);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FindBestOcrMatch);

}  // namespace

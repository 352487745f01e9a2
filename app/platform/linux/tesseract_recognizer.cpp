// Text recognition with Tesseract's C interface: English, and Simplified or Traditional Chinese.
//
// What it costs, measured on a dense 1600x900 window of English text: one engine loaded with
// both languages reads every word twice (a word the first language is unsure of goes to the
// second), about three times the time of English alone; the page-layout mode made no
// difference worth having. So a page is read in two steps:
//   1. English alone over the whole page, cut into horizontal bands at blank rows and read by
//      several engines at once (a dense window has dozens of lines, and the engines share
//      nothing);
//   2. each line English read with little confidence (Chinese, mostly, which English turns into
//      a few unsure letters) is read again alone with Chinese and English, and the surer of
//      the two readings is kept. Which Chinese follows the user's language: the two scripts'
//      data together would read each such line twice again. A reader of English alone skips
//      this step.
// Every line keeps its text, box and confidence, as the learning loop's screen match needs.
// Engines start on first use (a few hundred milliseconds each) and are kept for the process.
#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "app/platform/screen.hpp"

namespace quorix_app::platform {
namespace {

// Below this line confidence an English reading is tried again with Chinese. English lines of
// a window read at 85 and above; a Chinese line read as English stays well under 60.
constexpr float kRetryBelow = 0.70f;
// Bands are at least this tall, so that small images are read in one piece.
constexpr std::uint32_t kMinBandRows = 120;
// More bands than this gained nothing measurable (memory grows by one engine per band).
constexpr unsigned kMaxBands = 4;
// A row whose brightness varies less than this holds no text.
constexpr int kBlankRowSpread = 24;

// The engine's library, opened at the first reading rather than linked: a process that never
// reads the screen (a headless run, a session without the learning loop) never maps it and the
// dozen image libraries under it. Its functions keep their names, as members.
struct TesseractLibrary {
  decltype(&::TessBaseAPIClear) TessBaseAPIClear = nullptr;
  decltype(&::TessBaseAPICreate) TessBaseAPICreate = nullptr;
  decltype(&::TessBaseAPIDelete) TessBaseAPIDelete = nullptr;
  decltype(&::TessBaseAPIEnd) TessBaseAPIEnd = nullptr;
  decltype(&::TessBaseAPIGetIterator) TessBaseAPIGetIterator = nullptr;
  decltype(&::TessBaseAPIGetUTF8Text) TessBaseAPIGetUTF8Text = nullptr;
  decltype(&::TessBaseAPIInit3) TessBaseAPIInit3 = nullptr;
  decltype(&::TessBaseAPIMeanTextConf) TessBaseAPIMeanTextConf = nullptr;
  decltype(&::TessBaseAPIRecognize) TessBaseAPIRecognize = nullptr;
  decltype(&::TessBaseAPISetImage) TessBaseAPISetImage = nullptr;
  decltype(&::TessBaseAPISetPageSegMode) TessBaseAPISetPageSegMode = nullptr;
  decltype(&::TessDeleteText) TessDeleteText = nullptr;
  decltype(&::TessPageIteratorBoundingBox) TessPageIteratorBoundingBox = nullptr;
  decltype(&::TessPageIteratorNext) TessPageIteratorNext = nullptr;
  decltype(&::TessResultIteratorConfidence) TessResultIteratorConfidence = nullptr;
  decltype(&::TessResultIteratorDelete) TessResultIteratorDelete = nullptr;
  decltype(&::TessResultIteratorGetPageIterator) TessResultIteratorGetPageIterator = nullptr;
  decltype(&::TessResultIteratorGetUTF8Text) TessResultIteratorGetUTF8Text = nullptr;
  // OpenMP's limit on nested teams, where the library was built with it (see below).
  void (*omp_set_max_active_levels)(int) = nullptr;
};

const TesseractLibrary* tesseract() {
  static const TesseractLibrary* loaded = []() -> const TesseractLibrary* {
    void* handle = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static TesseractLibrary library;
    bool complete = true;
    const auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
      complete = complete && slot;
    };
    bind(library.TessBaseAPIClear, "TessBaseAPIClear");
    bind(library.TessBaseAPICreate, "TessBaseAPICreate");
    bind(library.TessBaseAPIDelete, "TessBaseAPIDelete");
    bind(library.TessBaseAPIEnd, "TessBaseAPIEnd");
    bind(library.TessBaseAPIGetIterator, "TessBaseAPIGetIterator");
    bind(library.TessBaseAPIGetUTF8Text, "TessBaseAPIGetUTF8Text");
    bind(library.TessBaseAPIInit3, "TessBaseAPIInit3");
    bind(library.TessBaseAPIMeanTextConf, "TessBaseAPIMeanTextConf");
    bind(library.TessBaseAPIRecognize, "TessBaseAPIRecognize");
    bind(library.TessBaseAPISetImage, "TessBaseAPISetImage");
    bind(library.TessBaseAPISetPageSegMode, "TessBaseAPISetPageSegMode");
    bind(library.TessDeleteText, "TessDeleteText");
    bind(library.TessPageIteratorBoundingBox, "TessPageIteratorBoundingBox");
    bind(library.TessPageIteratorNext, "TessPageIteratorNext");
    bind(library.TessResultIteratorConfidence, "TessResultIteratorConfidence");
    bind(library.TessResultIteratorDelete, "TessResultIteratorDelete");
    bind(library.TessResultIteratorGetPageIterator, "TessResultIteratorGetPageIterator");
    bind(library.TessResultIteratorGetUTF8Text, "TessResultIteratorGetUTF8Text");
    if (!complete) return nullptr;
    library.omp_set_max_active_levels =
        reinterpret_cast<void (*)(int)>(dlsym(handle, "omp_set_max_active_levels"));
    return &library;
  }();
  return loaded;
}

// Tesseract built with OpenMP spreads each line's network over a team of threads of its own.
// The band engines already keep every core busy, so those teams only fight them for the cores
// and spin while they wait: on a loaded desktop a page took minutes instead of seconds. Each
// reading thread therefore runs the engine's parallel parts on itself alone. Looked up at run
// time, since a library built without OpenMP has nothing to limit.
void keep_engine_work_on_this_thread() {
  if (const auto* library = tesseract(); library && library->omp_set_max_active_levels)
    library->omp_set_max_active_levels(0);
}

using Engine = std::unique_ptr<TessBaseAPI, void (*)(TessBaseAPI*)>;

void end_engine(TessBaseAPI* api) {
  tesseract()->TessBaseAPIEnd(api);
  tesseract()->TessBaseAPIDelete(api);
}

Engine start_engine(const char* languages, TessPageSegMode mode) {
  // Without the library there is no engine, as without its language data.
  if (!tesseract()) return Engine(nullptr, end_engine);
  TessBaseAPI* api = tesseract()->TessBaseAPICreate();
  if (!api) return Engine(nullptr, end_engine);
  // The installed language data (the distribution's tessdata folder, or TESSDATA_PREFIX).
  if (tesseract()->TessBaseAPIInit3(api, nullptr, languages) != 0) {
    tesseract()->TessBaseAPIDelete(api);
    return Engine(nullptr, end_engine);
  }
  tesseract()->TessBaseAPISetPageSegMode(api, mode);
  return Engine(api, end_engine);
}

// Engines of one language set, lent to one caller at a time.
class EnginePool {
 public:
  EnginePool(const char* languages, TessPageSegMode mode) : languages_(languages), mode_(mode) {}

  class Lease {
   public:
    Lease(EnginePool& pool, Engine engine) : pool_(pool), engine_(std::move(engine)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (engine_) pool_.give_back(std::move(engine_));
    }
    TessBaseAPI* get() const { return engine_.get(); }
    explicit operator bool() const { return static_cast<bool>(engine_); }

   private:
    EnginePool& pool_;
    Engine engine_;
  };

  Lease take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Engine engine = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(engine));
      }
    }
    return Lease(*this, start_engine(languages_, mode_));
  }

 private:
  void give_back(Engine engine) {
    tesseract()->TessBaseAPIClear(engine.get());
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(engine));
  }

  const char* languages_;
  TessPageSegMode mode_;
  std::mutex mutex_;
  std::vector<Engine> idle_;
};

struct Band {
  std::uint32_t top = 0, rows = 0;
};

int brightness(const std::uint8_t* bgra) { return (bgra[0] + 2 * bgra[1] + bgra[2]) / 4; }

bool blank_row(const Image& image, std::uint32_t y) {
  const std::uint8_t* row = image.bgra.data() + std::size_t(y) * image.width * 4;
  int low = 255, high = 0;
  for (std::uint32_t x = 0; x < image.width; ++x) {
    const int b = brightness(row + std::size_t(x) * 4);
    low = std::min(low, b);
    high = std::max(high, b);
    if (high - low >= kBlankRowSpread) return false;
  }
  return true;
}

// Up to `count` bands of about equal height, each cut at the blank row nearest to its even
// share; where no blank row lies near, two shares stay one band (never a cut through a line).
std::vector<Band> bands_of(const Image& image, unsigned count) {
  count = std::max(1u, std::min(count, image.height / kMinBandRows));
  std::vector<std::uint32_t> cuts;
  const std::uint32_t share = image.height / count;
  for (unsigned k = 1; k < count; ++k) {
    const std::uint32_t aim = k * share;
    for (std::uint32_t step = 0; step < share / 2; ++step) {
      if (blank_row(image, aim - step)) {
        cuts.push_back(aim - step);
        break;
      }
      if (aim + step < image.height && blank_row(image, aim + step)) {
        cuts.push_back(aim + step);
        break;
      }
    }
  }
  std::vector<Band> out;
  std::uint32_t top = 0;
  for (std::uint32_t cut : cuts) {
    if (cut <= top) continue;
    out.push_back({top, cut - top});
    top = cut;
  }
  out.push_back({top, image.height - top});
  return out;
}

struct Line {
  TextObservation observation;
  int left = 0, top = 0, right = 0, bottom = 0;  // pixels
};

// A part of the image handed over in place (its rows keep the whole image's stride).
// Tesseract's own rectangle on a 4-byte image read other rows than asked, so each part goes
// in as an image of its own, and its boxes are moved back by the part's offset.
void set_part(TessBaseAPI* api, const Image& image, int left, int top, int width, int height) {
  // Tesseract reads 4-byte pixels as red, green, blue, alpha; for text the order of the colour
  // channels makes no difference, so the rows go in as they are.
  const std::uint8_t* first = image.bgra.data() + (std::size_t(top) * image.width + std::size_t(left)) * 4;
  tesseract()->TessBaseAPISetImage(api, first, width, height, 4, int(image.width) * 4);
}

std::string trimmed_text(char* text) {
  if (!text) return {};
  std::string line(text);
  tesseract()->TessDeleteText(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// The lines of one band, boxes in pixels of the whole image; false when recognition failed.
bool read_band(TessBaseAPI* api, const Image& image, const Band& band, std::vector<Line>& out) {
  set_part(api, image, 0, int(band.top), int(image.width), int(band.rows));
  if (tesseract()->TessBaseAPIRecognize(api, nullptr) != 0) return false;
  TessResultIterator* it = tesseract()->TessBaseAPIGetIterator(api);
  if (!it) return true;
  TessPageIterator* page = tesseract()->TessResultIteratorGetPageIterator(it);
  do {
    std::string text = trimmed_text(tesseract()->TessResultIteratorGetUTF8Text(it, tesseract::RIL_TEXTLINE));
    Line line;
    if (text.empty() || !tesseract()->TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &line.left,
                                                                  &line.top, &line.right, &line.bottom))
      continue;
    line.top += int(band.top);
    line.bottom += int(band.top);
    line.observation.text = std::move(text);
    line.observation.confidence =
        tesseract()->TessResultIteratorConfidence(it, tesseract::RIL_TEXTLINE) / 100.0f;
    out.push_back(std::move(line));
  } while (tesseract()->TessPageIteratorNext(page, tesseract::RIL_TEXTLINE));
  tesseract()->TessResultIteratorDelete(it);
  return true;
}

// One line read again as a single line of Chinese and English; kept when surer.
void retry_line(TessBaseAPI* api, const Image& image, Line& line) {
  constexpr int kPad = 3;
  const int left = std::max(0, line.left - kPad), top = std::max(0, line.top - kPad);
  const int right = std::min(int(image.width), line.right + kPad);
  const int bottom = std::min(int(image.height), line.bottom + kPad);
  if (right <= left || bottom <= top) return;
  set_part(api, image, left, top, right - left, bottom - top);
  std::string text = trimmed_text(tesseract()->TessBaseAPIGetUTF8Text(api));
  const float confidence = tesseract()->TessBaseAPIMeanTextConf(api) / 100.0f;
  if (!text.empty() && confidence > line.observation.confidence) {
    line.observation.text = std::move(text);
    line.observation.confidence = confidence;
  }
}

// One pool per language set for the process: the English engines serve every recogniser.
EnginePool& pool_of(const char* languages, TessPageSegMode mode) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<EnginePool>> pools;
  std::lock_guard lock(mutex);
  auto& pool = pools[languages];
  if (!pool) pool = std::make_unique<EnginePool>(languages, mode);
  return *pool;
}

class TesseractRecognizer final : public TextRecognizer {
 public:
  // `retry`: the pool lines English is unsure of are read again with; null for English alone.
  TesseractRecognizer(EnginePool& english, EnginePool* retry) : english_(english), retry_(retry) {}

  std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image) override {
    if (image.width == 0 || image.height == 0 || image.bgra.size() != size_t(image.width) * image.height * 4)
      return std::unexpected(std::string("invalid image"));
    const unsigned workers = std::max(1u, std::min(kMaxBands, std::thread::hardware_concurrency()));
    const std::vector<Band> bands = bands_of(image, workers);
    std::vector<std::vector<Line>> found(bands.size());
    std::vector<char> ok(bands.size(), 0);
    auto read = [&](std::size_t i) {
      keep_engine_work_on_this_thread();
      auto english = english_.take();
      if (!english) return;
      if (!read_band(english.get(), image, bands[i], found[i])) return;
      std::unique_ptr<EnginePool::Lease> chinese;
      for (Line& line : found[i]) {
        if (!retry_ || line.observation.confidence >= kRetryBelow) continue;
        if (!chinese) chinese = std::make_unique<EnginePool::Lease>(retry_->take());
        if (!*chinese) break;
        retry_line(chinese->get(), image, line);
      }
      ok[i] = 1;
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < bands.size(); ++i) helpers.emplace_back(read, i);
    read(0);
    for (auto& t : helpers) t.join();
    if (std::find(ok.begin(), ok.end(), 0) != ok.end())
      return std::unexpected(std::string("text recognition failed"));

    std::vector<TextObservation> out;
    const double w = image.width, h = image.height;
    for (auto& band : found)
      for (Line& line : band) {
        TextObservation o = std::move(line.observation);
        o.left = line.left / w;
        o.width = (line.right - line.left) / w;
        o.bottom = (h - line.bottom) / h;
        o.height = (line.bottom - line.top) / h;
        out.push_back(std::move(o));
      }
    return out;
  }

 private:
  EnginePool& english_;
  EnginePool* retry_;
};

const char* retry_languages(RecognitionLanguages languages) {
  switch (languages) {
    case RecognitionLanguages::English:
      return nullptr;
    case RecognitionLanguages::EnglishAndSimplifiedChinese:
      return "chi_sim+eng";
    case RecognitionLanguages::EnglishAndTraditionalChinese:
      return "chi_tra+eng";
  }
  return nullptr;
}

}  // namespace

std::expected<std::shared_ptr<TextRecognizer>, std::string> shared_text_recognizer(
    RecognitionLanguages languages) {
  static std::mutex mutex;
  static std::map<RecognitionLanguages, std::shared_ptr<TextRecognizer>> recognizers;
  std::lock_guard lock(mutex);
  if (auto it = recognizers.find(languages); it != recognizers.end()) return it->second;
  // Every language set is checked now, so that missing data is an error here and not a page
  // read without its Chinese later. The engines that prove it are the first of their pools.
  EnginePool& english = pool_of("eng", tesseract::PSM_AUTO);
  const char* retry = retry_languages(languages);
  EnginePool* retry_pool = retry ? &pool_of(retry, tesseract::PSM_SINGLE_LINE) : nullptr;
  {
    EnginePool::Lease first = english.take();
    if (!first)
      return std::unexpected(std::string("text recognition not available: language data eng missing"));
  }
  if (retry_pool) {
    EnginePool::Lease first = retry_pool->take();
    if (!first)
      return std::unexpected(std::string("text recognition not available: language data ") + retry +
                             " missing");
  }
  auto recognizer = std::make_shared<TesseractRecognizer>(english, retry_pool);
  recognizers.emplace(languages, recognizer);
  return recognizer;
}

}  // namespace quorix_app::platform

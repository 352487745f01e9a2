// Text recognition with Tesseract's C interface: one engine for English and Simplified
// Chinese, started once, taking turns between callers.
#include <tesseract/capi.h>

#include <mutex>

#include "app/platform/screen.hpp"

namespace quorix_app::platform {
namespace {

class TesseractRecognizer final : public TextRecognizer {
 public:
  explicit TesseractRecognizer(TessBaseAPI* api) : api_(api) {}
  ~TesseractRecognizer() override {
    TessBaseAPIEnd(api_);
    TessBaseAPIDelete(api_);
  }

  std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image) override {
    if (image.width == 0 || image.height == 0 || image.bgra.size() != size_t(image.width) * image.height * 4)
      return std::unexpected(std::string("invalid image"));
    std::lock_guard lock(mutex_);
    // Tesseract reads 4-byte pixels as red, green, blue, alpha; for text the order of the colour
    // channels makes no difference, so the rows go in as they are.
    TessBaseAPISetImage(api_, image.bgra.data(), int(image.width), int(image.height), 4,
                        int(image.width) * 4);
    if (TessBaseAPIRecognize(api_, nullptr) != 0)
      return std::unexpected(std::string("text recognition failed"));
    std::vector<TextObservation> out;
    TessResultIterator* it = TessBaseAPIGetIterator(api_);
    if (!it) return out;
    TessPageIterator* page = TessResultIteratorGetPageIterator(it);
    const double w = image.width, h = image.height;
    do {
      char* text = TessResultIteratorGetUTF8Text(it, tesseract::RIL_TEXTLINE);
      if (!text) continue;
      std::string line(text);
      TessDeleteText(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
      int left = 0, top = 0, right = 0, bottom = 0;
      if (line.empty() ||
          !TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
        continue;
      TextObservation o;
      o.text = std::move(line);
      o.confidence = TessResultIteratorConfidence(it, tesseract::RIL_TEXTLINE) / 100.0f;
      o.left = left / w;
      o.width = (right - left) / w;
      o.bottom = (h - bottom) / h;
      o.height = (bottom - top) / h;
      out.push_back(std::move(o));
    } while (TessPageIteratorNext(page, tesseract::RIL_TEXTLINE));
    TessResultIteratorDelete(it);
    TessBaseAPIClear(api_);
    return out;
  }

 private:
  std::mutex mutex_;
  TessBaseAPI* api_;
};

}  // namespace

std::expected<std::shared_ptr<TextRecognizer>, std::string> shared_text_recognizer() {
  static std::mutex mutex;
  static std::shared_ptr<TextRecognizer> engine;
  std::lock_guard lock(mutex);
  if (engine) return engine;
  TessBaseAPI* api = TessBaseAPICreate();
  if (!api) return std::unexpected(std::string("text recognition not available"));
  // The installed language data (the distribution's tessdata folder, or TESSDATA_PREFIX).
  if (TessBaseAPIInit3(api, nullptr, "eng+chi_sim") != 0) {
    TessBaseAPIDelete(api);
    return std::unexpected(std::string("text recognition not available: language data eng+chi_sim missing"));
  }
  TessBaseAPISetPageSegMode(api, tesseract::PSM_AUTO);
  engine = std::make_shared<TesseractRecognizer>(api);
  return engine;
}

}  // namespace quorix_app::platform

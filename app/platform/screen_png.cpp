#include "app/platform/screen_png.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include "core/text/base64.hpp"

namespace quorix_app::platform {

Image scale_to_width(const Image& image, std::uint32_t max_width) {
  if (image.width <= max_width || max_width == 0 || image.height == 0) return image;
  const std::uint64_t w = image.width, h = image.height;
  const std::uint64_t tw = max_width;
  const std::uint64_t th = std::max<std::uint64_t>(1, (h * tw + w / 2) / w);
  Image out;
  out.width = static_cast<std::uint32_t>(tw);
  out.height = static_cast<std::uint32_t>(th);
  out.bgra.resize(tw * th * 4);
  for (std::uint64_t ty = 0; ty < th; ++ty) {
    const std::uint64_t y0 = ty * h / th;
    const std::uint64_t y1 = std::max(y0 + 1, (ty + 1) * h / th);
    for (std::uint64_t tx = 0; tx < tw; ++tx) {
      const std::uint64_t x0 = tx * w / tw;
      const std::uint64_t x1 = std::max(x0 + 1, (tx + 1) * w / tw);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint64_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = image.bgra.data() + (y * w + x0) * 4;
        for (std::uint64_t x = x0; x < x1; ++x, row += 4)
          for (int c = 0; c < 4; ++c) sum[c] += row[c];
      }
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      std::uint8_t* dst = out.bgra.data() + (ty * tw + tx) * 4;
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

namespace {

struct PngSink {
  std::string bytes;
  std::string error;
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), length);
}

void png_flush(png_structp) {}

void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message ? message : "png error";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

}  // namespace

std::expected<std::string, std::string> encode_png_pixels(std::span<const std::uint8_t> pixels,
                                                          std::uint32_t width, std::uint32_t height,
                                                          bool bgra) {
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX ||
      pixels.size() / 4 / width < height)
    return std::unexpected(std::string("png: image has no pixels or a wrong size"));
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) return std::unexpected(std::string("png: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("png: out of memory"));
  }
  std::vector<png_const_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = pixels.data() + static_cast<std::size_t>(y) * width * 4;
  // libpng reports its errors by a long jump back here; nothing above owns anything that a
  // jump would leak except what png_destroy_write_struct frees.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected("png: " + sink.error);
  }
  png_set_write_fn(png, &sink, png_write, png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);  // screenshots are large; speed over the last few percent
  png_write_info(png, info);
  if (bgra) png_set_bgr(png);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), height);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

std::expected<std::string, std::string> encode_png(const Image& image) {
  if (image.bgra.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(std::string("png: image has no pixels or a wrong size"));
  return encode_png_pixels(image.bgra, image.width, image.height, true);
}

std::optional<Monitor> main_monitor(DisplayProvider& displays) {
  auto monitors = displays.monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  for (const Monitor& m : *monitors)
    if (m.frame.x == 0 && m.frame.y == 0) return m;
  return monitors->front();
}

std::optional<std::string> capture_full_screen_to_png_base64(ScreenCapture& screen, DisplayProvider& displays,
                                                             std::uint32_t max_width) {
  auto monitor = main_monitor(displays);
  if (!monitor) return std::nullopt;
  auto image = screen.screen_image(monitor->frame);
  if (!image || image->width == 0 || image->height == 0) return std::nullopt;
  auto png = encode_png(scale_to_width(*image, max_width));
  if (!png) return std::nullopt;
  return quorix_core::text::encode_base64(*png);
}

}  // namespace quorix_app::platform

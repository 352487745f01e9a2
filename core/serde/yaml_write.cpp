#include "core/serde/yaml_write.hpp"

#include <yaml.h>

#include <cmath>

#include "core/serde/debug.hpp"
#include "core/serde/number_format.hpp"
#include "core/serde/scalar.hpp"

namespace quorix_core::serde {
namespace {

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Emitter {
 public:
  explicit Emitter(std::string& out) {
    yaml_emitter_initialize(&em_);
    yaml_emitter_set_output(&em_, append_output, &out);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_width(&em_, -1);
    yaml_emitter_set_indent(&em_, 2);
  }
  ~Emitter() { yaml_emitter_delete(&em_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&em_, &ev) != 0; }
  std::string problem() const {
    if (!problem_.empty()) return problem_;
    return em_.problem ? em_.problem : "emitter error";
  }

  bool scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                      static_cast<int>(text.size()), 1, 1, style)) {
      problem_ = "text is not valid UTF-8: " + debug_str(text);
      return false;
    }
    return emit(ev);
  }

  bool string(std::string_view text, bool is_key) {
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    if (plain_would_change(text))
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    else if (!is_key && text.find('\n') != std::string_view::npos)
      style = YAML_LITERAL_SCALAR_STYLE;
    return scalar(text, style);
  }

  bool value(const nlohmann::ordered_json& v, int depth) {
    if (depth > 512) {
      problem_ = "recursion limit exceeded";
      return false;
    }
    yaml_event_t ev;
    switch (v.type()) {
      case nlohmann::detail::value_t::object:
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (!emit(ev)) return false;
        for (auto it = v.begin(); it != v.end(); ++it)
          if (!string(it.key(), true) || !value(it.value(), depth + 1)) return false;
        yaml_mapping_end_event_initialize(&ev);
        return emit(ev);
      case nlohmann::detail::value_t::array:
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        if (!emit(ev)) return false;
        for (const auto& item : v)
          if (!value(item, depth + 1)) return false;
        yaml_sequence_end_event_initialize(&ev);
        return emit(ev);
      case nlohmann::detail::value_t::string:
        return string(v.get_ref<const std::string&>(), false);
      case nlohmann::detail::value_t::boolean:
        return scalar(v.get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case nlohmann::detail::value_t::number_integer:
        return scalar(std::to_string(v.get<std::int64_t>()), YAML_PLAIN_SCALAR_STYLE);
      case nlohmann::detail::value_t::number_unsigned:
        return scalar(std::to_string(v.get<std::uint64_t>()), YAML_PLAIN_SCALAR_STYLE);
      case nlohmann::detail::value_t::number_float: {
        double d = v.get<double>();
        std::string text = std::isnan(d)   ? ".nan"
                           : std::isinf(d) ? (d > 0 ? ".inf" : "-.inf")
                                           : format_double(d);
        return scalar(text, YAML_PLAIN_SCALAR_STYLE);
      }
      default:
        return scalar("null", YAML_PLAIN_SCALAR_STYLE);
    }
  }

 private:
  yaml_emitter_t em_{};
  std::string problem_;
};

}  // namespace

std::expected<std::string, Error> dump_yaml(const nlohmann::ordered_json& value) {
  std::string out;
  {
    Emitter em(out);
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    bool ok = em.emit(ev);
    if (ok) {
      yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
      ok = em.emit(ev);
    }
    ok = ok && em.value(value, 0);
    if (ok) {
      yaml_document_end_event_initialize(&ev, 1);
      ok = em.emit(ev);
    }
    if (ok) {
      yaml_stream_end_event_initialize(&ev);
      ok = em.emit(ev);
    }
    if (!ok) return std::unexpected(Error(em.problem()));
  }
  return out;
}

}  // namespace quorix_core::serde

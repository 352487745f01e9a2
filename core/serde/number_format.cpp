#include "core/serde/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quorix_core::serde {
namespace {

// Splits a shortest scientific rendering ("-1.2345e+20") into sign, digits and
// the decimal exponent of the first digit.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;  // value = 0.d1d2... * 10^(exponent)
};

template <class F>
Decimal decompose(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.exponent = exp10 + 1;
  return d;
}

// The layout rules of the shortest-float writer the peers use; `max_fixed` is 16
// for doubles and 13 for floats, `min_fixed` -5 resp. -6.
std::string layout(const Decimal& d, int max_fixed, int min_fixed) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.exponent;
  if (d.digits == "0") {
    out += "0.0";
    return out;
  }
  if (len <= kk && kk <= max_fixed) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_fixed) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (min_fixed < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += d.digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

std::string format_double(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return layout(decompose(v), 16, -5);
}

std::string format_float(float v) {
  if (!std::isfinite(v)) return non_finite(v);
  return layout(decompose(v), 13, -6);
}

double float_to_shortest_double(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

std::string format_double_plain(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  Decimal d = decompose(v);
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits == "0") return out + "0.0";
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.exponent;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (kk >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

}  // namespace quorix_core::serde

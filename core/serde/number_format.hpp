#pragma once
// Number texts as the system writes them: shortest round-trip digits, an integral
// float keeps ".0" (1700000000.0), exponents only for very large or small values
// ("1e21", "1.5e-7"), and a 32-bit float printed from its own 32-bit value.

#include <string>

namespace quorix_core::serde {

// Shortest text that reads back to the same double. Not finite: "NaN", "inf", "-inf".
std::string format_double(double v);
// Shortest text that reads back to the same float (0.1f gives "0.1").
std::string format_float(float v);
// The double nearest to the float's shortest decimal text, so that a float stored
// in a JSON tree prints as the float would.
double float_to_shortest_double(float v);
// Plain decimal without exponent, ".0" added to integral values ("1.0", "0.0000001").
std::string format_double_plain(double v);

}  // namespace quorix_core::serde

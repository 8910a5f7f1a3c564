#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavori {

// The text of a JSON value, wherever a value from the service is shown or tested as text:
//  - a string: its characters unchanged;
//  - an integer: its decimal digits, "-" first when negative;
//  - a floating number: the shortest text that reads back as the same double, always with a point
//    and a digit after it, in plain notation for zero and magnitudes in [1e-4, 1e16)
//    ("2.5", "3.0", "100.0", "-0.0"), in exponent notation outside ("1e+16", "5e-324");
//  - null, true, false, arrays and objects: their compact JSON text.
std::string valueText(const nlohmann::json& value);

// The shortest round-trip text of a double, as valueText gives it for a floating JSON number.
std::string doubleText(double value);

}  // namespace kavori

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
//  - a number kept as its text (numberText: beyond the range of a double, or an integer beyond 64
//    bits, as parseReplyDocument reads them): that text as the reply wrote it ("1e400",
//    "18446744073709551616", "-1E+999");
//  - null, true, false, arrays and objects: their compact JSON text, with numbers kept as text
//    written as their text ("[1e400,2.5]").
std::string valueText(const nlohmann::json& value);

// The shortest round-trip text of a double, as valueText gives it for a floating JSON number.
std::string doubleText(double value);

}  // namespace kavori

#pragma once
// Text forms of numbers as the gateway writes them on the wire, in messages
// and in its files.
#include <string>

namespace quorral {

// The shortest text that reads back as the same double, in the form the
// gateway's clients expect: "5.0", "0.1", "1e-05", "1e+16", "-0.0",
// "NaN", "Infinity", "-Infinity". Fixed notation is used for decimal
// exponents from -4 up to 15, scientific notation outside that range.
std::string floatText(double value);

// Appends floatText(value) to out without a temporary string.
void appendFloatText(std::string& out, double value);

}  // namespace quorral

#pragma once
// Bytes as a log line shows them: the letter b and the bytes between single
// quotes. Printable ASCII stands as it is except the backslash and the
// single quote, which get a backslash; tab, line feed and carriage return
// are \t, \n and \r; every other byte is \x with two lower-case hexadecimal
// digits. Bytes holding a single quote and no double quote are enclosed in
// double quotes instead, and the single quote then stands as it is.
#include <string>
#include <string_view>

namespace quorral {

std::string escapedByteText(std::string_view bytes);

}  // namespace quorral

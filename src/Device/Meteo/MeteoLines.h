#pragma once
// Cuts the station's byte stream into lines. A line is what came up to and
// including a line feed, without its first byte (the station puts a start
// character before every sentence). A line that grows beyond `maxLine`
// bytes without an end is dropped up to its line feed, so that a noisy
// port never grows memory.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

class MeteoLines {
public:
    static constexpr std::size_t defaultMaxLine = 4096;

    explicit MeteoLines(std::size_t maxLine = defaultMaxLine) : maxLine_(maxLine) {}

    // The lines the bytes complete, in order. Logs a dropped line.
    std::vector<std::string> feed(std::string_view bytes);

private:
    std::size_t maxLine_;
    std::string buffer_;
    bool dropping_ = false;
};

}  // namespace quorral

#include "rotatingFileSink.h"

#include "testSupport.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

using namespace quorral;
using quorral::test::readFile;
using quorral::test::readLines;
using quorral::test::TempDir;

namespace {

// A disk with `room` bytes left (unlimited while negative): a write takes
// what fits and fails with ENOSPC once nothing does.
std::atomic<long long> room{-1};

ssize_t diskWrite(int fd, const void* data, std::size_t size) {
    const long long left = room.load();
    if (left < 0) return ::write(fd, data, size);
    if (left == 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(left)));
    if (n > 0) room -= n;
    return n;
}

struct Output {
    std::shared_ptr<RotatingFileSink> sink;
    spdlog::logger log;
    int reports = 0;

    Output(const std::filesystem::path& file, spdlog::level::level_enum threshold)
        : sink(std::make_shared<RotatingFileSink>(file, 1 << 30, 1, true, &diskWrite)), log("logger", sink) {
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%L %v"));
        sink->set_level(threshold);
        log.set_level(spdlog::level::debug);
        log.set_error_handler([this](const std::string&) { ++reports; });
    }
};

}  // namespace

TEST(RotatingFileSink, ALineReachesTheFileWholeOrNotAtAllAndTheLostOnesAreCounted) {
    // debug.log notes the loss at WARNING, error.log (errors only) at ERROR.
    for (const auto& [threshold, level, note] : {std::tuple{spdlog::level::debug, spdlog::level::info, 'W'},
                                                 std::tuple{spdlog::level::err, spdlog::level::err, 'E'}}) {
        TempDir dir;
        room = -1;
        const auto file = dir / "debug.log";
        const char mark = level == spdlog::level::info ? 'I' : 'E';
        const auto message = [](int i) { return "line " + std::to_string(i) + " of the log"; };
        const auto line = [&](int i) { return std::string(1, mark) + " " + message(i); };
        std::vector<std::string> expected;
        int total = 0;
        {
            Output out(file, threshold);
            out.log.log(level, message(0));
            out.log.flush();
            expected.push_back(line(0));

            // Room for part of the next line only: the part comes off again,
            // and the lines wait while the buffer holds them.
            room = 10;
            for (int i = 1; i <= 5; ++i) out.log.log(level, message(i));
            out.log.flush();
            EXPECT_EQ(readLines(file), expected);
            EXPECT_EQ(out.reports, 1);

            // Beyond the buffer's room lines are lost.
            total = 6;
            for (std::size_t bytes = 0; bytes < 2 * RotatingFileSink::bufferBytes; ++total) {
                out.log.log(level, message(total));
                bytes += line(total).size() + 1;
            }
            out.log.flush();
            EXPECT_EQ(out.reports, 1) << "one report while the disk stays full";

            room = -1;
            out.log.flush();
            // The line after the count is written when the output closes.
            out.log.log(level, message(total));
        }
        const auto lines = readLines(file);
        ASSERT_GT(lines.size(), 8u);
        // The lines that waited, the count of the lost ones, the next line.
        const std::size_t kept = lines.size() - 2;
        for (std::size_t k = 0; k < kept; ++k) EXPECT_EQ(lines[k], line(static_cast<int>(k)));
        EXPECT_LT(kept, static_cast<std::size_t>(total));
        EXPECT_EQ(lines[kept], std::string(1, note) + " " + std::to_string(total - static_cast<int>(kept)) +
                                   " lines of this log were lost: No space left on device");
        EXPECT_EQ(lines.back(), line(total));
    }
}

TEST(RotatingFileSink, AFileWhoseLastLineWasCutIsContinuedOnALineOfItsOwn) {
    TempDir dir;
    room = -1;
    quorral::test::writeFile(dir / "debug.log", "I an earlier run's line cu");
    {
        Output out(dir / "debug.log", spdlog::level::debug);
        out.log.info("next");
    }
    EXPECT_EQ(readFile(dir / "debug.log"), "I an earlier run's line cu\nI next\n");
}

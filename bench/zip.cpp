// Streams 256 MiB of instrument-like files through BufferedZipper, one member
// per file with a read-out after each, as the multi-file download does, and
// deflates the same files with zlib alone (raw DEFLATE, level 6) in the same
// run. The target: the zipper keeps at least 0.9 of zlib's throughput.
//
// The files: three of four are recordings of slowly varying 16-bit samples
// (a slow wave, a random walk and a little noise), the fourth a text log of
// timestamped result records. The argument is the file size; the total is
// the same for each.
#include "zipper.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kTotalBytes = std::size_t{256} << 20;

std::string recording(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size);
    double walk = 0;
    for (std::size_t n = 0; out.size() + 2 <= size; ++n) {
        walk += static_cast<double>(static_cast<int>(random() % 5) - 2) * 0.5;
        const double wave = 1800.0 * std::sin(static_cast<double>(n) * 0.0021 + seed);
        const int sample = static_cast<int>(wave + walk) + static_cast<int>(random() % 7) - 3;
        out.push_back(static_cast<char>(sample & 0xFF));
        out.push_back(static_cast<char>((sample >> 8) & 0xFF));
    }
    out.resize(size, '\0');
    return out;
}

std::string textLog(std::size_t size, unsigned seed) {
    static const char* const kNames[] = {"LAeq", "LAFmax", "LCpeak", "aRMS", "vPeak", "LZeq"};
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size + 128);
    char line[128];
    for (long second = 0; out.size() < size; ++second) {
        const double value = 35.0 + static_cast<double>(random() % 6000) / 100.0;
        std::snprintf(line, sizeof line, "2024-05-%02ld %02ld:%02ld:%02ld;%s;%.2f;dB;ok\r\n", 1 + second / 86400 % 28,
                      second / 3600 % 24, second / 60 % 60, second % 60, kNames[second % 6], value);
        out += line;
    }
    out.resize(size);
    return out;
}

const std::vector<std::string>& files(std::size_t fileSize) {
    static std::size_t madeFor = 0;
    static std::vector<std::string> made;
    if (madeFor != fileSize) {
        made.clear();
        for (std::size_t i = 0; i < kTotalBytes / fileSize; ++i) {
            const auto seed = static_cast<unsigned>(i + 1);
            made.push_back(i % 4 == 3 ? textLog(fileSize, seed) : recording(fileSize, seed));
        }
        madeFor = fileSize;
    }
    return made;
}

void BM_BufferedZipper(benchmark::State& state) {
    const auto& input = files(static_cast<std::size_t>(state.range(0)));
    std::size_t archiveBytes = 0;
    for (auto _ : state) {
        quorral::BufferedZipper zipper;
        archiveBytes = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            zipper.add_file("DATA/F" + std::to_string(i) + (i % 4 == 3 ? ".TXT" : ".WAV"), input[i]);
            archiveBytes += zipper.get_chunk_and_clear().size();
        }
        archiveBytes += zipper.get_final_chunk_and_close().size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
    state.counters["ratio"] = static_cast<double>(archiveBytes) / kTotalBytes;
}

void BM_ZlibDeflate(benchmark::State& state) {
    const auto& input = files(static_cast<std::size_t>(state.range(0)));
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, input.front().size()), '\0');
    std::size_t compressedBytes = 0;
    for (auto _ : state) {
        compressedBytes = 0;
        for (const auto& file : input) {
            deflateReset(&stream);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
            stream.avail_in = static_cast<uInt>(file.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
            compressedBytes += out.size() - stream.avail_out;
            benchmark::DoNotOptimize(out.data());
        }
    }
    deflateEnd(&stream);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
    state.counters["ratio"] = static_cast<double>(compressedBytes) / kTotalBytes;
}

void settings(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

// Large recordings, then many small files where the work per member counts;
// each pair runs over the same files.
BENCHMARK(BM_BufferedZipper)->Arg(8 << 20)->Apply(settings);
BENCHMARK(BM_ZlibDeflate)->Arg(8 << 20)->Apply(settings);
BENCHMARK(BM_BufferedZipper)->Arg(64 << 10)->Apply(settings);
BENCHMARK(BM_ZlibDeflate)->Arg(64 << 10)->Apply(settings);

}  // namespace

BENCHMARK_MAIN();

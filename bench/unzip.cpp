// Peak memory of unpacking an update archive. The download holds the
// archive's bytes while it writes "update.zip"; unpacking must add only a
// few MiB to that whatever the members claim or hold. Each case reports the
// growth of the process's peak resident size during the unpacking
// ("peak_growth_KiB") beside the archive's own size ("archive_KiB"):
//   honest/<MiB>  one member of that many MiB of zeros, unpacked to disk
//   claims-4gib   a 124-byte archive whose directory claims 0xFFFFFFF0 bytes
//   bomb-4gib     an honest member of 0xFFFFFFF0 zero bytes (4 MB packed)
// The last two are refused; before the unpacking streamed, each took about
// 4 GiB.
//
//   build/release/bench/bench_unzip
#include "updates/zipExtract.h"

#include "updates/gzipFixture.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = QUORRAL_TEST_FIXTURES;

long long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
    }
    return 0;
}

// Lets the peak resident size start again from the present one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One deflated member "updater" of `size` zero bytes.
std::string zerosArchive(std::uint64_t size) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string packed;
    std::string out(1 << 16, '\0');
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::uint64_t left = size;;) {
        const auto step = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), step);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = step;
        left -= step;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            packed.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    const std::string name = "updater";
    std::string zip;
    put(zip, 0x04034b50, 4), put(zip, 20, 2), put(zip, 0, 2), put(zip, 8, 2), put(zip, 0, 4);
    put(zip, crc, 4), put(zip, packed.size(), 4), put(zip, size, 4), put(zip, name.size(), 2), put(zip, 0, 2);
    zip += name + packed;
    std::string directory;
    put(directory, 0x02014b50, 4), put(directory, 0x0314, 2), put(directory, 20, 2), put(directory, 0, 2);
    put(directory, 8, 2), put(directory, 0, 4), put(directory, crc, 4), put(directory, packed.size(), 4);
    put(directory, size, 4), put(directory, name.size(), 2), put(directory, 0, 6), put(directory, 0, 2);
    put(directory, 0100755ull << 16, 4), put(directory, 0, 4);
    directory += name;
    const std::uint64_t cdOffset = zip.size();
    zip += directory;
    put(zip, 0x06054b50, 4), put(zip, 0, 4), put(zip, 1, 2), put(zip, 1, 2);
    put(zip, directory.size(), 4), put(zip, cdOffset, 4), put(zip, 0, 2);
    return zip;
}

void unpack(benchmark::State& state, const std::string& archive, quorral::ZipBounds bounds, bool refused) {
    const fs::path dir = fs::temp_directory_path() / ("quorral-bench-unzip-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "update.zip", std::ios::binary) << archive; }
    long long growth = 0;
    for (auto _ : state) {
        fs::remove_all(dir / "out");
        const long long before = statusKiB("VmRSS:");
        resetPeak();
        bool threw = false;
        try {
            quorral::extractZip(dir / "update.zip", dir / "out", bounds);
        } catch (const quorral::ZipError&) {
            threw = true;
        }
        growth = std::max(growth, statusKiB("VmHWM:") - before);
        if (threw != refused) state.SkipWithError(refused ? "the archive was not refused" : "the archive was refused");
    }
    fs::remove_all(dir);
    state.counters["peak_growth_KiB"] = static_cast<double>(growth);
    state.counters["archive_KiB"] = static_cast<double>(archive.size()) / 1024;
}

void BM_UnpackHonest(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
    quorral::ZipBounds bounds;
    bounds.maxMemberBytes = bounds.maxTotalBytes = size;
    unpack(state, zerosArchive(size), bounds, false);
}

void BM_UnpackClaims4GiB(benchmark::State& state) {
    std::ifstream in(fixtures / "claims-4gib.zip", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    unpack(state, bytes.str(), {}, true);
}

void BM_UnpackBomb4GiB(benchmark::State& state) {
    unpack(state, quorral::test::gunzipped(fixtures / "bomb-4gib.zip.gz"), {}, true);
}

BENCHMARK(BM_UnpackHonest)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnpackClaims4GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnpackBomb4GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

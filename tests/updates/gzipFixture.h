#pragma once
// The update archives kept as test fixtures, some of them gzip-packed (a
// deflate bomb is itself very repetitive); shared by the tests and
// bench_unzip.
#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorral::test {

inline std::string gunzipped(const std::filesystem::path& file) {
    gzFile in = gzopen(file.c_str(), "rb");
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::string out;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    gzclose(in);
    return out;
}

}  // namespace quorral::test

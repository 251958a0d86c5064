// The unpacking of an update archive into a folder, with the bounds the
// update download uses.
#include "fuzzSupport.h"
#include "updates/zipExtract.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    const auto archive = fuzz::scratchFolder() / "archive.zip";
    const auto folder = fuzz::scratchFolder() / "unpacked";
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::filesystem::create_directories(folder);
    try {
        extractZip(archive, folder);
    } catch (const ZipError&) {
    }
    std::filesystem::remove_all(folder);
    return 0;
}

/*
 * Answers a request for the log bundle: it checks the client's permission, refreshes the extra
 * files in the log folder, zips that folder and replies with the archive as an open file. Requests
 * share the working files and the archive, so one mutex is held from the set-up of the folders
 * until the archive is open; the permission check before it and the pause after it run unlocked.
 * The helpers report failure by throwing. Errors with the catalogue copy or a single setup are
 * logged and the bundle goes on without them, while other exceptions after the permission check
 * become a 500 reply.
 */
#include "UserInterface/webui/logBundle.h"

#include "logger.h"
#include "zipper.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace quorral {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

std::mutex bundleMutex;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    // An empty file sets failbit on `text`, but str() still gives an empty string, so an empty log
    // is no error.
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The file clock and the system clock may count from different epochs, so the stamp's distance
// from the file clock's now is added to the system clock's now: a file written 60 s ago gives now
// minus 60 s. The two clocks are read one after the other, so the result can fall just across a
// second boundary.
std::time_t modifiedTime(const fs::path& file) {
    const auto stamp = fs::last_write_time(file);
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            stamp - fs::file_time_type::clock::now() + std::chrono::system_clock::now()));
}

void copyCatalogue(const fs::path& dataFolder, const fs::path& logFolder) {
    const fs::path source = dataFolder / "database.db";
    std::error_code ec;
    // With `ec` given, a failed check counts as "no catalogue" instead of throwing.
    if (!fs::exists(source, ec)) return;
    try {
        fs::copy_file(source, logFolder / "database.db", fs::copy_options::overwrite_existing);
        // The copy would otherwise carry the time of copying, and writeArchive takes a member's
        // time from the file.
        fs::last_write_time(logFolder / "database.db", fs::last_write_time(source));
        fs::permissions(logFolder / "database.db", fs::status(source).permissions());
    } catch (const std::exception& e) {
        logger().error(std::string("Error copying database file: ") + e.what());
    }
}

void saveSetups(const std::vector<SetupSource>& instruments, const fs::path& setupFolder) {
    for (const auto& instrument : instruments) {
        // Caught per instrument, so one that fails does not keep the others out of the bundle.
        try {
            const auto bytes = instrument.download();
            if (!bytes || bytes->empty()) continue;
            writeFile(setupFolder / (instrument.type + "_" + instrument.serial + "_setup.kvt"), *bytes);
            logger().info("Saved setup file for device " + instrument.serial);
        } catch (const std::exception& e) {
            logger().error("Error downloading setup for device " + instrument.serial + ": " + e.what());
        }
    }
}

// Packs every file under `logFolder` (its own files before those of its
// subfolders) into `archive`, member by member.
void writeArchive(const fs::path& logFolder, const fs::path& archive) {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + archive.string());
    BufferedZipper zipper;
    auto flush = [&](std::string chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw std::runtime_error("cannot write " + archive.string());
    };
    std::vector<fs::path> folders{logFolder};
    // The list grows while it is walked, so the loop goes by index: push_back may move the
    // elements and would invalidate iterators. Appending subfolders at the end gives the
    // breadth-first order.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folders[i])) {
            if (entry.is_directory()) folders.push_back(entry.path());
            else if (entry.is_regular_file()) files.push_back(entry.path());
        }
        // The directory iterator gives entries in no specified order; sorting makes the order of
        // members within a folder repeatable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // Member names are relative to the log folder with forward slashes, such as
            // "device_setups/x". Each file is read into memory whole, so the largest log sets the
            // memory needed.
            zipper.add_file(fs::relative(file, logFolder).generic_string(), readFile(file), modifiedTime(file));
            // Written out after each file, so the archive does not pile up in memory.
            flush(zipper.get_chunk_and_clear());
        }
    }
    flush(zipper.get_final_chunk_and_close());
}

}  // namespace

std::string bundleClientAddress(const WebRequest& request) {
    const std::string forwarded = request.header("X-Forwarded-For");
    if (request.peer == "127.0.0.1" && !forwarded.empty()) return forwarded;
    return request.peer;
}

// The name changes only with the local day, so bundles of one day share it and a later one takes
// the place of an earlier one.
std::string bundleArchiveName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%y%m%d", &local);
    return std::string("Quorral_logs_") + date + ".zip";
}

WebReply downloadLogBundle(const WebRequest& request, const LogBundleInputs& inputs) {
    const auto [allowed, refusal] = inputs.permission(bundleClientAddress(request), request.cookie("token"));
    if (!allowed) return WebReply::text(refusal, 403);

    try {
        // Taken once, so the file on disk and the name told to the browser agree even if midnight
        // passes during the build.
        const std::string name = bundleArchiveName(std::time(nullptr));
        const fs::path archive = inputs.dataFolder / name;
        WebReply reply;
        {
            std::lock_guard lock(bundleMutex);
            const fs::path logFolder = inputs.dataFolder / "logs";
            const fs::path setupFolder = logFolder / "device_setups";
            fs::create_directories(logFolder);
            fs::create_directories(setupFolder);
            copyCatalogue(inputs.dataFolder, logFolder);
            saveSetups(inputs.instruments ? inputs.instruments() : std::vector<SetupSource>{}, setupFolder);
            writeFile(logFolder / "system_info.txt", systemInfoText(inputs.systemInfo));

            // Earlier archives go before the new one is built, today's included. A reply that
            // still has one open keeps reading it, since on POSIX systems the data stays until the
            // last descriptor is closed. The ".part" names do not match this filter.
            for (const auto& entry : fs::directory_iterator(inputs.dataFolder)) {
                const std::string file = entry.path().filename().string();
                if (entry.is_regular_file() && file.starts_with("Quorral_logs_") && file.ends_with(".zip")) {
                    fs::remove(entry.path());
                }
            }
            static std::atomic<unsigned> counter{0};
            // The process id and the counter make the name unique. The file lies in the data
            // folder, so the rename stays within one directory, and outside the log folder, so the
            // archive does not pack itself.
            const fs::path building = inputs.dataFolder / (".bundle-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(++counter) + ".part");
            try {
                writeArchive(logFolder, building);
                fs::rename(building, archive);
            } catch (...) {
                // A failed removal is ignored so that the first exception is the one passed on.
                std::error_code ignored;
                fs::remove(building, ignored);
                throw;
            }
            std::error_code ec;
            if (!fs::exists(archive, ec)) return WebReply::text("ZIP file creation failed", 500);
            boost::beast::error_code opened;
            reply.file.emplace();
            // Opened while the lock is held; otherwise the next request could remove the archive
            // between the rename and the open.
            reply.file->open(archive.c_str(), boost::beast::file_mode::scan, opened);
            if (opened) return WebReply::text("ZIP file creation failed", 500);
        }
        // The lock is released by now, so the pause holds up this thread but not another request's
        // build.
        std::this_thread::sleep_for(inputs.sendPause);
        reply.headers.set(http::field::content_type, "application/zip");
        reply.headers.set(http::field::content_disposition, "attachment; filename=" + name);
        return reply;
    } catch (const std::exception& e) {
        logger().error("downloading logs error:", e.what());
        return WebReply::error(500);
    }
}

}  // namespace quorral

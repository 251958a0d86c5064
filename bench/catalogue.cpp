// "getFileListFromServer" over a large store catalogue, as the dispatcher
// runs it: the action (queries and reply build), the reply's completion
// (status, echo), its two log texts and the JSON text in the pieces the
// HTTP server sends. The catalogue holds --rows rows (default 100 000) of
// four instruments, most of them stored copies, some deleted, failed or in
// transfer; their copies do not exist on disk, as in a store whose files
// were moved away. Goal: 200 ms or less per reply for 100 000 rows (end to
// end, with the sending: bench/file_list.sh). It reports the process CPU
// per reply (cpu_ms) and the minor page faults per reply (page_faults): the
// reply's large pieces come back to the pool of reply pieces once sent
// (replyPieces.h), so that the next reply does not write into fresh memory.
//
// Peers over the same catalogue: nlohmann's dump() of the same reply, and
// the sqlite3 command-line tool's -json output of the same rows
// (BM_Sqlite3CliJson, when /usr/bin/sqlite3 is installed).
//
//   bench_catalogue [--rows=100000] [benchmark flags]
#include "dispatch/InterpretInterface.h"
#include "dispatch/Request.h"
#include "dispatch/replyPieces.h"
#include "autoFileDownload/db.h"
#include "requestActions/getDbFiles.h"

#include "benchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorral;
namespace fs = std::filesystem;

long long rowCount = 100000;

// The catalogue, made once for all benchmarks and removed at exit.
class Catalogue {
public:
    Catalogue() {
        char pattern[] = "/tmp/quorral-catalogue-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        folder_ = pattern;
        path_ = folder_ / "database.db";
        init_database(path_);
        Database db = openCatalogue(path_);
        Transaction transaction(db);
        const char* statuses[] = {FileStatus::Downloaded, FileStatus::Downloaded, FileStatus::Downloaded,
                                  FileStatus::Downloaded, FileStatus::Downloaded, FileStatus::Downloaded,
                                  FileStatus::Deleted,    FileStatus::Failed,     FileStatus::Downloaded,
                                  FileStatus::Downloading};
        Statement insert = db.prepare(
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, afdPath, "
            "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (long long i = 0; i < rowCount; ++i) {
            const std::string serial = std::to_string(12340 + i % 4);
            const long long n = i / 4;
            char name[64];
            char created[32];
            char downloaded[40];
            std::snprintf(name, sizeof name, "/L%03lld/M%06lld.WAV", n / 1000, n);
            std::snprintf(created, sizeof created, "2024-%02lld-%02lld %02lld:%02lld:%02lld", 1 + n % 12,
                          1 + n % 28, n % 24, n % 60, (n * 7) % 60);
            std::snprintf(downloaded, sizeof downloaded, "2024-%02lld-%02lld %02lld:%02lld:%02lld.%06lld",
                          1 + n % 12, 1 + n % 28, n % 24, (n + 1) % 60, (n * 7) % 60, (n * 37) % 1000000);
            const char* status = statuses[i % 10];
            const std::string afdPath = (folder_ / "afd" / serial).string() + name + "_" + created;
            insert.reset();
            insert.bindText(1, name);
            insert.bindText(2, created);
            insert.bindText(3, serial);
            insert.bindText(4, "742");
            insert.bindInt64(5, 1000000 + n * 13);
            insert.bindText(6, status);
            insert.bindText(7, afdPath);
            if (status == FileStatus::Downloaded || status == FileStatus::Deleted) {
                insert.bindText(8, downloaded);
            } else {
                insert.bindNull(8);
            }
            insert.bindInt64(9, 2 + n);
            insert.bindInt64(10, 0);
            insert.step();
        }
        for (int s = 0; s < 4; ++s) {
            run(db, "INSERT INTO syncdate (device_serial, lastSyncDate) VALUES (?, ?)",
                {std::to_string(12340 + s), "2024-06-01 10:00:00.123456"});
        }
        transaction.commit();
    }
    ~Catalogue() {
        std::error_code error;
        fs::remove_all(folder_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path folder_;
    fs::path path_;
};

const Catalogue& catalogue() {
    static const Catalogue made;
    return made;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Minor page faults of the process so far (fresh memory touched).
long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::shared_ptr<Request> fileListRequest() {
    return Request::create(Json{{"Request", "getFileListFromServer"}, {"Params", Json::object()}}, "127.0.0.1");
}

// The action and everything the dispatcher and the HTTP server do with its
// reply, phase by phase.
void BM_GetFileListFromServer(benchmark::State& state) {
    GetDbFiles action(catalogue().path());
    double build = 0, logging = 0, text = 0, cpu = 0;
    long faults = 0;
    std::size_t replyBytes = 0;
    for (auto _ : state) {
        const double cpuStart = cpuSeconds();
        const long faultsStart = pageFaults();
        auto request = fileListRequest();
        auto start = std::chrono::steady_clock::now();
        action.execute(*request, {});
        request->process_response();
        build += since(start);
        start = std::chrono::steady_clock::now();
        const std::string logLine =
            request->logText() + " -> " + request->replyLogText(InterpretInterface::logReplyLimit);
        logging += since(start);
        start = std::chrono::steady_clock::now();
        std::vector<std::string> reply = request->takeResponseToSend();
        text += since(start);
        replyBytes = 0;
        for (const auto& piece : reply) replyBytes += piece.size();
        benchmark::DoNotOptimize(logLine.data());
        benchmark::DoNotOptimize(reply.data());
        // As the HTTP server does once the pieces are sent.
        replyPieces::giveBack(reply);
        request.reset();
        cpu += cpuSeconds() - cpuStart;
        faults += pageFaults() - faultsStart;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["build_ms"] = build / n * 1e3;
    state.counters["log_ms"] = logging / n * 1e3;
    state.counters["text_ms"] = text / n * 1e3;
    state.counters["cpu_ms"] = cpu / n * 1e3;
    state.counters["page_faults"] = static_cast<double>(faults) / n;
    state.counters["reply_MB"] = static_cast<double>(replyBytes) / 1e6;
    state.counters["rows"] = static_cast<double>(rowCount);
}
BENCHMARK(BM_GetFileListFromServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Peer: nlohmann's compact dump() of the same reply, built once.
void BM_NlohmannDumpOfReply(benchmark::State& state) {
    GetDbFiles action(catalogue().path());
    auto request = fileListRequest();
    action.execute(*request, {});
    request->process_response();
    const Json reply = request->get_response();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = reply.dump(-1, ' ', true);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_NlohmannDumpOfReply)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Peer: the sqlite3 tool writing the same rows as JSON (its own process,
// output thrown away as it comes).
void BM_Sqlite3CliJson(benchmark::State& state) {
    if (access("/usr/bin/sqlite3", X_OK) != 0) {
        state.SkipWithError("/usr/bin/sqlite3 is not installed");
        return;
    }
    const std::string command =
        "/usr/bin/sqlite3 -json -readonly '" + catalogue().path().string() +
        "' \"SELECT onDevicePath AS path, onDeviceSize AS size, date_created AS dateCreated, "
        "substr(dateDownloaded, 1, 19) AS dateDownloaded, afdPath, status FROM file "
        "ORDER BY device_serial\"";
    std::size_t bytes = 0;
    for (auto _ : state) {
        FILE* out = popen(command.c_str(), "r");
        if (!out) {
            state.SkipWithError("popen failed");
            return;
        }
        char buffer[1 << 16];
        bytes = 0;
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, out)) bytes += got;
        if (pclose(out) != 0) {
            state.SkipWithError("sqlite3 failed");
            return;
        }
    }
    state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Sqlite3CliJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return quorral::bench::runBenchmarks(argc, argv, {{"--rows=", [](long long rows) {
                                                           rowCount = rows;
                                                           return rowCount > 0;
                                                       }}});
}

// The driver of a fuzz target where libFuzzer is not at hand (g++): replays
// a corpus, then mutates it for a while. A target is one function over
// bytes, LLVMFuzzerTestOneInput; built with clang and -fsanitize=fuzzer the
// same target runs under libFuzzer instead of this driver.
//
//   fuzz_x [options] PATH...     PATH: a corpus folder (read recursively) or a file
//     --mutations=N   inputs made by mutating the corpus after the replay (0)
//     --seconds=S     mutate for S seconds at most (no bound)
//     --seed=N        seed of the mutations (1), so that a run can be repeated
//     --timeout=S     one input taking longer is a failure (10)
//     --pending       run only the inputs listed in a folder's pending.txt
//
// A folder's pending.txt names inputs (one file name a line, "#" comments)
// that fail until a mend made elsewhere lands; the replay leaves them out
// unless --pending is given. A failing input (a sanitizer's report, an
// uncaught exception, a time-out) is written to crash-<target>-<n> in the
// working folder (or QUORRAL_FUZZ_ARTIFACTS) before the process ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// A target that runs a server defines it to stop the server after the last
// input, so that its threads have ended before the leak check at exit.
extern "C" __attribute__((weak)) void QuorralFuzzStop();
// Present when the program is built with a sanitizer.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Options {
    std::vector<fs::path> paths;
    unsigned long long mutations = 0;
    double seconds = -1;
    unsigned seed = 1;
    double timeout = 10;
    bool pending = false;
};

// The input under way, for the failure handlers (never destroyed: a report
// at the process's exit still finds them).
std::mutex currentMutex;
Bytes& current = *new Bytes;
std::string& currentName = *new std::string;
std::string& targetName = *new std::string("target");
std::atomic<bool> dumped{false};
// After the last input a report (a leak found at exit) is no one input's.
std::atomic<bool> inputsOver{false};

void dumpCurrent(const char* why) {
    if (inputsOver.load() || dumped.exchange(true)) return;
    const char* folder = std::getenv("QUORRAL_FUZZ_ARTIFACTS");
    const fs::path dir = folder != nullptr && *folder != '\0' ? fs::path(folder) : fs::current_path();
    std::error_code ignored;
    fs::path file;
    for (int n = 0;; ++n) {
        file = dir / ("crash-" + targetName + "-" + std::to_string(n));
        if (!fs::exists(file, ignored)) break;
    }
    // No lock: this may run while the failing thread holds nothing, or in a
    // signal-like state; the input is not changed while it runs.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(current.data()),
                                               static_cast<std::streamsize>(current.size()));
    std::fprintf(stderr, "\nfuzz: %s on input %s (%zu bytes), written to %s\n", why, currentName.c_str(),
                 current.size(), file.c_str());
}

void onSanitizerDeath() { dumpCurrent("a sanitizer's report"); }

void onTerminate() {
    std::string what = "an uncaught exception";
    if (auto failure = std::current_exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what += std::string(" (") + e.what() + ")";
        } catch (...) {
        }
    }
    dumpCurrent(what.c_str());
    std::abort();
}

// Ends the process when one input runs past the time-out.
class Watchdog {
public:
    explicit Watchdog(double seconds) : limit_(std::chrono::duration<double>(seconds)) {
        thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    void started() {
        std::lock_guard lock(mutex_);
        since_ = std::chrono::steady_clock::now();
        running_ = true;
    }
    void finished() {
        std::lock_guard lock(mutex_);
        running_ = false;
    }

private:
    void watch(std::stop_token stop) {
        pthread_setname_np(pthread_self(), "fuzz watchdog");
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            wake_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
            if (running_ && std::chrono::steady_clock::now() - since_ > limit_) {
                char why[64];
                std::snprintf(why, sizeof why, "a time-out (%.0f s)", limit_.count());
                dumpCurrent(why);
                std::_Exit(70);
            }
        }
    }

    std::chrono::duration<double> limit_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::chrono::steady_clock::time_point since_;
    bool running_ = false;
    std::jthread thread_;
};

Bytes readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> pendingOf(const fs::path& folder) {
    std::set<std::string> names;
    std::ifstream in(folder / "pending.txt");
    for (std::string line; std::getline(in, line);) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
        if (!line.empty()) names.insert(line);
    }
    return names;
}

struct Input {
    std::string name;
    Bytes bytes;
};

std::vector<Input> corpus(const Options& options) {
    std::vector<Input> inputs;
    auto add = [&](const fs::path& file, const std::set<std::string>& pending) {
        const bool isPending = pending.contains(file.filename().string());
        if (isPending != options.pending) return;
        inputs.push_back({file.string(), readBytes(file)});
    };
    for (const auto& path : options.paths) {
        if (fs::is_directory(path)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::recursive_directory_iterator(path)) {
                if (entry.is_regular_file() && entry.path().filename() != "pending.txt") files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) add(file, pendingOf(file.parent_path()));
        } else if (fs::is_regular_file(path)) {
            add(path, pendingOf(path.parent_path()));
        } else {
            std::cerr << "fuzz: no such corpus: " << path << "\n";
            std::exit(2);
        }
    }
    return inputs;
}

// The mutations of libFuzzer's kind, simplest first: each changes a few
// bytes, moves a piece, or joins two inputs.
class Mutator {
public:
    Mutator(unsigned seed, const std::vector<Input>& inputs) : random_(seed), inputs_(inputs) {}

    Bytes next() {
        Bytes bytes = inputs_.empty() ? Bytes{} : inputs_[pick(inputs_.size())].bytes;
        const int steps = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < steps; ++i) mutate(bytes);
        if (bytes.size() > maxSize) bytes.resize(maxSize);
        return bytes;
    }

private:
    static constexpr std::size_t maxSize = 1 << 20;

    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }

    void mutate(Bytes& b) {
        static constexpr std::uint8_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, '\r', '\n', ';', ',', '#',
                                                       '"', '{', '}', '[', ']', ':', '0', '9', '-', '.'};
        switch (pick(b.empty() ? 2 : 11)) {
            case 0:  // insert random bytes
            case 1: {
                const std::size_t at = pick(b.size() + 1);
                const std::size_t n = 1 + pick(8);
                Bytes fresh(n);
                for (auto& c : fresh) c = byte();
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
                break;
            }
            case 2: b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
            case 3: b[pick(b.size())] = byte(); break;
            case 4: b[pick(b.size())] = interesting[pick(std::size(interesting))]; break;
            case 5: {  // erase a piece
                const std::size_t at = pick(b.size());
                const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 16));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 6: {  // repeat a piece
                const std::size_t at = pick(b.size());
                const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 64));
                const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                const std::size_t times = 1 + pick(pick(2) == 0 ? 4 : 512);
                for (std::size_t i = 0; i < times && b.size() < maxSize; ++i) {
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
                }
                break;
            }
            case 7: {  // a piece of another input
                const auto& other = inputs_[pick(inputs_.size())].bytes;
                if (other.empty()) break;
                const std::size_t from = pick(other.size());
                const std::size_t n = 1 + pick(std::min<std::size_t>(other.size() - from, 256));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
                         other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
            case 8: b.resize(pick(b.size() + 1)); break;  // cut short
            case 9: {  // change a number's digits
                const std::size_t at = pick(b.size());
                for (std::size_t i = at; i < b.size() && i < at + 12; ++i) {
                    if (b[i] >= '0' && b[i] <= '9') b[i] = static_cast<std::uint8_t>('0' + pick(10));
                }
                break;
            }
            default: {  // a little-endian word of an interesting value
                static constexpr std::uint32_t words[] = {0, 1, 0x7fffffff, 0x80000000, 0xfffffff0, 0xffffffff, 0xffff};
                const std::uint32_t w = words[pick(std::size(words))];
                const std::size_t width = 1 + pick(4);
                const std::size_t at = pick(b.size());
                for (std::size_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
                break;
            }
        }
    }

    std::mt19937 random_;
    const std::vector<Input>& inputs_;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string(name) + "=";
            return arg.starts_with(prefix) ? argv[i] + prefix.size() : nullptr;
        };
        if (const char* v = value("--mutations")) {
            options.mutations = std::strtoull(v, nullptr, 10);
        } else if (const char* v = value("--seconds")) {
            options.seconds = std::strtod(v, nullptr);
        } else if (const char* v = value("--seed")) {
            options.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (const char* v = value("--timeout")) {
            options.timeout = std::strtod(v, nullptr);
        } else if (arg == "--pending") {
            options.pending = true;
        } else if (arg.starts_with("--")) {
            std::cerr << "fuzz: unknown option " << arg << "\n";
            std::exit(2);
        } else {
            options.paths.emplace_back(arg);
        }
    }
    return options;
}

void run(Watchdog& watchdog, const std::string& name, Bytes bytes) {
    {
        std::lock_guard lock(currentMutex);
        current = std::move(bytes);
        currentName = name;
    }
    watchdog.started();
    LLVMFuzzerTestOneInput(current.data(), current.size());
    watchdog.finished();
}

}  // namespace

int main(int argc, char** argv) {
    targetName = fs::path(argv[0]).filename().string();
    const Options options = parse(argc, argv);
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(onSanitizerDeath);
    std::set_terminate(onTerminate);
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    const auto inputs = corpus(options);
    Watchdog watchdog(options.timeout);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& input : inputs) run(watchdog, input.name, input.bytes);
    std::cout << targetName << ": " << inputs.size() << (options.pending ? " pending" : "") << " corpus inputs replayed"
              << std::endl;

    if (options.mutations > 0 || options.seconds > 0) {
        Mutator mutator(options.seed, inputs);
        const auto until = start + std::chrono::duration<double>(options.seconds);
        unsigned long long done = 0;
        for (; options.mutations == 0 || done < options.mutations; ++done) {
            if (options.seconds > 0 && std::chrono::steady_clock::now() > until) break;
            run(watchdog, "mutation " + std::to_string(done) + " (seed " + std::to_string(options.seed) + ")",
                mutator.next());
        }
        std::cout << targetName << ": " << done << " mutated inputs run (seed " << options.seed << ")" << std::endl;
    }
    inputsOver = true;
    if (QuorralFuzzStop != nullptr) QuorralFuzzStop();
    return 0;
}

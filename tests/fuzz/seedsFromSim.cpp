// Writes seed inputs for the instrument targets from the simulator's own
// replies: per model the settings, results and spectrum replies and a
// folder listing, in the input layouts of the targets. Run once when the
// simulator learns new replies:
//   build/test/tests/fuzz/fuzz_seeds_from_sim tests/fuzz/corpus
#include "SimClock.h"
#include "SimInstrument.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace quorral::sim;
namespace fs = std::filesystem;

namespace {

// The whole command text goes in as the head. A command the simulator leaves unanswered gives an
// empty string, which callers test for instead of an optional.
std::string ask(SimInstrument& instrument, const std::string& command) {
    SimCommand c;
    c.head = command;
    const auto reply = instrument.handle(c);
    return reply ? std::string(reply->bytes) : std::string();
}

// A field ends at a comma or semicolon, and text after the last of them is dropped: "a,b;c" gives
// "a" and "b". Two separators in a row give an empty field, and an empty reply gives no fields at
// all.
std::vector<std::string> splitFields(const std::string& reply) {
    std::vector<std::string> fields;
    std::string field;
    for (const char c : reply) {
        if (c == ',' || c == ';') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    return fields;
}

// The folders are made first because a file stream does not create them. An existing seed is
// overwritten.
void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CORPUS-FOLDER\n";
        return 2;
    }
    const fs::path corpus = argv[1];
    // The type codes the targets choose from, in their order.
    const std::string types[] = {"342", "346", "458", "561", "624", "627", "735", "738", "742", "746"};
    for (std::size_t t = 0; t < std::size(types); ++t) {
        SimInstrumentConfig config;
        config.type = types[t];
        config.measuring = true;
        config.files = {{.path = "/REPORT.TXT", .size = 1234}, {.path = "/DATA/L0001.KVL", .size = 300000},
                        {.path = "/DATA/L0002.KVL", .size = 40}, {.path = "/DATA/DEEP/A.WAV", .size = 96000}};
        auto clock = std::make_shared<ManualClock>();
        SimInstrument instrument(config, clock);
        clock->advance(std::chrono::seconds(5));
        const std::string general = ask(instrument, "#1;");
        const std::string values = ask(instrument, "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;");
        const std::string averaged = ask(instrument, "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;");
        const std::string spectrum = ask(instrument, types[t] == "346" ? "#3;" : "#3,A?;");
        // The input's first byte is the position in the list above, so "458" is stored as byte 2.
        // Reordering that list would change which model a seed stands for.
        const std::string choice(1, static_cast<char>(t));
        if (general.empty() || values.empty()) continue;
        for (const char mode : {'\0', '\1'}) {
            write(corpus / "instrument_results" / ("sim-" + types[t] + (mode ? "-vibration" : "")),
                  choice + std::string(1, mode) + general + "\n" + values + "\n" + averaged);
        }
        write(corpus / "instrument_settings" / ("sim-" + types[t]), choice + general);
        if (spectrum.starts_with("#3;")) {
            write(corpus / "instrument_spectrum" / ("sim-" + types[t]), choice + general + "\n" + spectrum);
        }
        const auto fields = splitFields(ask(instrument, "#D,d,?;"));
        // Position 8 is "742", the one model that gets a folder tree. The walk starts at the
        // fourth field, so a shorter reply is passed over.
        if (fields.size() < 4 || t != 8) continue;
        // The working folder's listing, then each folder's below it, in the
        // order the folder parser reads them (depth first).
        std::string replies;
        std::vector<std::string> folders{fields[3]};
        // The size is tested before a listing is asked for, so the last one may carry the total
        // past 200000 bytes.
        while (!folders.empty() && replies.size() < 200000) {
            const std::string address = folders.front();
            folders.erase(folders.begin());
            const std::string listing = ask(instrument, "#D,r,0," + address + ",0,8192;");
            replies += listing;
            const auto head = listing.find(';');
            if (head == std::string::npos) break;
            std::vector<std::string> below;
            for (std::size_t at = head + 1; at + 32 <= listing.size(); at += 32) {
                const auto* entry = reinterpret_cast<const unsigned char*>(listing.data() + at);
                // Records follow the FAT directory layout: a first byte of 0 ends the table, 0xe5
                // marks a deleted entry, and bit 0x10 of byte 11 marks a folder. Dot entries are
                // skipped because they lead back to the folder itself or its parent, which would
                // make the walk repeat.
                if (entry[0] == 0) break;
                if (entry[0] == '.' || entry[0] == 0xe5 || (entry[11] & 0x10) == 0) continue;
                // The start cluster is split into two little-endian halves, the low one at 26 and
                // the high one at 20. Bytes 05 01 at 26 and 02 00 at 20 give 0x20105, sent as
                // "131333".
                const unsigned cluster = (entry[26] | entry[27] << 8) | (entry[20] | entry[21] << 8) << 16;
                below.push_back(std::to_string(cluster));
            }
            // Going in at the front puts a folder's children before its siblings.
            folders.insert(folders.begin(), below.begin(), below.end());
        }
        write(corpus / "instrument_folders" / ("sim-" + types[t] + "-tree"), replies);
    }
    return 0;
}

// The read of an instrument's folder tree: the replies to the directory
// reads ("#D,r,0,<folder>,<offset>,<length>;": a head with a byte count,
// then 32-byte entries) through the command set, the tree built from them
// and the listings made from it.
// Input: the replies to the directory reads in order, each starting with
// "#D,r,"; after the last one the link stays silent.
#include "Device/ScriptedLink.h"
#include "Device/connectionHelper.h"
#include "FolderParser.h"
#include "fuzzSupport.h"
#include "instrumentInputs.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    auto link = std::make_shared<test::ScriptedLink>();
    link->reply("#1,N?;", "#1,N12345;");
    for (const auto& reply : fuzz::repliesAt(std::string_view(reinterpret_cast<const char*>(data), size), "#D,r,")) {
        link->packets("#D,r,", test::inPackets(reply));
    }
    link->packets("#D,r,", {});
    connectionHelper helper(link, nullptr, [](std::chrono::milliseconds) {});
    try {
        FolderParser parser(5, helper);
        (void)parser.FolderTreeAsJson().dump();
        (void)parser.FolderFlatAsJson().dump();
        for (const auto& file : parser.FolderFlat()) (void)FolderParser::isFileAvailable("12345", file->fullPath());
    } catch (const std::exception&) {
        // A tree that could not be read is refused as a whole.
    }
    return 0;
}

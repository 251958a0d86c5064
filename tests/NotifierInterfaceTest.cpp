/*
 * Checks that NotifierList passes calls to its members in order and that PrintNotifier writes to
 * standard output. The Recorder objects share one log, so the order across members can be
 * compared.
 */
#include "NotifierInterface.h"
#include "PrintingNotifier.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;

namespace {
// The log is borrowed and must outlive the recorder. A failing recorder throws before it writes,
// so it leaves no entry.
struct Recorder : NotifierInterface {
    std::vector<std::string>* log;
    std::string name;
    bool fail = false;
    Recorder(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void addMessage(const std::string& m) override {
        if (fail) throw std::runtime_error("broken");
        log->push_back(name + ":" + m);
    }
    void showNotifier() override { log->push_back(name + ":show"); }
};
}  // namespace

TEST(NotifierList, PassesMessagesInOrderIncludingNestedListsAndDuplicates) {
    std::vector<std::string> log;
    Recorder a(&log, "a"), b(&log, "b");
    // Naming b twice must give two entries, as duplicates are not merged.
    NotifierList inner({&b, &b});
    NotifierList outer({&a, &inner, &a});
    outer.addMessage("m");
    outer.showNotifier();
    EXPECT_EQ(log, (std::vector<std::string>{"a:m", "b:m", "b:m", "a:m", "a:show", "b:show", "b:show", "a:show"}));
    NotifierList empty;
    empty.addMessage("x");
    empty.showNotifier();
}

TEST(NotifierList, FailingMemberStopsThePassAndReachesTheCaller) {
    std::vector<std::string> log;
    Recorder a(&log, "a"), broken(&log, "x"), c(&log, "c");
    broken.fail = true;
    NotifierList list({&a, &broken, &c});
    EXPECT_THROW(list.addMessage("m"), std::runtime_error);
    // The missing entry of c shows that the pass ended at the failing member.
    EXPECT_EQ(log, std::vector<std::string>{"a:m"});
}

TEST(PrintNotifier, WritesTheMessageAsOneLine) {
    testing::internal::CaptureStdout();
    PrintNotifier p;
    p.addMessage("Quorral is ready!");
    p.showNotifier();
    // A single line is expected, so showNotifier() must print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Quorral is ready!\n");
}

#pragma once
// Shared set-up of the command-set tests: a scripted link, a captured log
// and recorded pauses.
#include "Device/ScriptedLink.h"
#include "Device/connectionHelper.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace quorral::test {

class CommandSetTest : public ::testing::Test {
protected:
    CapturedLog log;
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::vector<std::chrono::milliseconds> pauses;
    Pause pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };

    // A command set of class H whose serial query is answered "#1,N12345;".
    // The link's record and the pauses start empty after construction.
    template <class H = connectionHelper>
    std::unique_ptr<H> make(LogEnablerPtr logController = nullptr) {
        link->reply("#1,N?;", "#1,N12345;");
        auto helper = std::make_unique<H>(link, std::move(logController), pause);
        link->forget();
        pauses.clear();
        return helper;
    }

    // The error lines of the log, without their level.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            if (line.starts_with("ERROR - ")) out.push_back(line.substr(8));
        }
        return out;
    }

    void TearDown() override {
        EXPECT_THAT(link->violations, ::testing::IsEmpty());
        EXPECT_FALSE(link->held()) << "the link was not given back";
    }
};

}  // namespace quorral::test

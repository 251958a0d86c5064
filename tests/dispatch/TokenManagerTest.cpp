/*
 * Checks how tokens are issued, validated, expired and removed, and that threads share one
 * instance. Every test but the one on that shared instance builds its own manager, so its counts
 * start at zero; the exception removes its token again at the end. Expiry is tested by handing the
 * manager a clock that the test moves by hand, so nothing has to sleep.
 */
#include "dispatch/TokenManager.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using namespace quorral;

namespace {

// clock() returns a lambda that holds this, so the FakeClock must outlive the manager and stay at
// its address. The start value ends in .25, which a double holds exactly, so adding whole hours
// gives exact ages.
struct FakeClock {
    double now = 1'700'000'000.25;
    TokenManager::Clock clock() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(TokenManager, TokensAre64LowercaseHexDigitsAndAllDifferent) {
    TokenManager tokens;
    std::set<std::string> seen;
    const std::regex form("^[0-9a-f]{64}$");
    for (int i = 0; i < 1000; ++i) {
        const auto token = tokens.generate_token();
        EXPECT_TRUE(std::regex_match(token, form)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(tokens.size(), 1000u);
}

TEST(TokenManager, ATokenLives86400SecondsFromIssueWhateverItsUse) {
    FakeClock time;
    TokenManager tokens(time.clock());
    const auto token = tokens.generate_token();
    const auto other = tokens.generate_token();
    for (int hour = 1; hour <= 24; ++hour) {
        time.now += 3600;
        EXPECT_TRUE(tokens.validate_token(token)) << hour;
    }
    // Exactly 86400 s old: still valid; any later: gone.
    time.now += 0.001;
    // Asking about an expired token also drops it, so the size falls from 2 to 1. The other token
    // is just as old but still counts, as nothing has asked for it yet.
    EXPECT_FALSE(tokens.validate_token(token));
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_FALSE(tokens.removeIfActive(token));
    // A clock set back gives a negative age, which counts as valid.
    time.now -= 200000;
    // Its age is now 86400.001 - 200000 = -113599.999 s. It can still be found because it was not
    // asked for while it was expired.
    EXPECT_TRUE(tokens.validate_token(other));
}

TEST(TokenManager, OnlyTheExactTextOfAnIssuedTokenIsValid) {
    TokenManager tokens;
    const auto token = tokens.generate_token();
    std::string upper = token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {std::string(), upper, token + " ", token.substr(1)}) {
        EXPECT_FALSE(tokens.validate_token(text)) << text;
    }
    EXPECT_TRUE(tokens.validate_token(token));
}

TEST(TokenManager, RemovalEndsOneTokenAndClearingEndsAll) {
    TokenManager tokens;
    const auto a = tokens.generate_token();
    const auto b = tokens.generate_token();
    EXPECT_THROW(tokens.remove_token("unknown"), std::out_of_range);
    EXPECT_TRUE(tokens.validate_token(a));
    tokens.remove_token(a);
    EXPECT_FALSE(tokens.validate_token(a));
    EXPECT_TRUE(tokens.validate_token(b));
    EXPECT_TRUE(tokens.removeIfActive(b));
    // A second removeIfActive answers false, while remove_token throws for a token it does not
    // know.
    EXPECT_FALSE(tokens.removeIfActive(b));

    const auto c = tokens.generate_token();
    tokens.clear();
    EXPECT_FALSE(tokens.validate_token(c));
    const auto d = tokens.generate_token();
    EXPECT_TRUE(tokens.validate_token(d));
}

TEST(TokenManager, EveryThreadGetsTheOneInstance) {
    TokenManager* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &TokenManager::instance(); });
    for (auto& t : threads) t.join();
    for (auto* instance : seen) EXPECT_EQ(instance, &TokenManager::instance());
    const auto token = seen[0]->generate_token();
    EXPECT_TRUE(seen[7]->validate_token(token));
    EXPECT_TRUE(TokenManager::instance().removeIfActive(token));
}

TEST(TokenManager, ConcurrentLogoutsOfOneTokenSucceedOnce) {
    TokenManager tokens;
    const auto token = tokens.generate_token();
    std::atomic<int> removed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { removed += tokens.removeIfActive(token) ? 1 : 0; });
    for (auto& t : threads) t.join();
    // The sum is 1 only if finding and removing the token are one step; otherwise two threads
    // could both find it and both report true.
    EXPECT_EQ(removed, 1);
}

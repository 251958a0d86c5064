#pragma once
// The process-wide table of login tokens, in memory only: a token is 64
// lowercase hexadecimal digits from 32 cryptographically secure random
// bytes and is valid for 86400 s from its issue (use does not renew it).
// Every operation on the table is one step under the table's mutex.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorral {

class TokenManager {
public:
    // Seconds since the epoch, with fractions.
    using Clock = std::function<double()>;
    static constexpr double tokenLifetimeSeconds = 86400;

    // The one instance of the process, made on first use.
    static TokenManager& instance();

    // A table of its own (tests); the process uses instance().
    explicit TokenManager(Clock clock = wallClockSeconds);
    TokenManager(const TokenManager&) = delete;
    TokenManager& operator=(const TokenManager&) = delete;

    // Issues a new token, valid from now.
    std::string generate_token();
    // True for a token in the table no more than 86400 s old (a negative
    // age counts as valid); an expired token is removed and false returned.
    bool validate_token(std::string_view token);
    // Removes a token; throws std::out_of_range when it is not in the table.
    void remove_token(std::string_view token);
    // Removes the token when the table holds it (expired or not) and tells
    // whether it did: the logout's test and removal in one step.
    bool removeIfActive(std::string_view token);
    // Empties the table (a password change ends every token).
    void clear();
    std::size_t size() const;

    static double wallClockSeconds();

private:
    struct TokenRecord {
        double created_at;
    };

    static std::atomic<TokenManager*> _instance;
    static std::mutex _lock;

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, TokenRecord, std::less<>> active_tokens;
};

}  // namespace quorral

#pragma once
// What the instrument targets share: the type codes an input chooses from,
// and replies cut from an input.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::fuzz {

inline constexpr std::array<const char*, 11> instrumentTypes = {"342", "346", "458", "561", "624", "627",
                                                                "735", "738", "742", "746", "999"};

// The input cut before every occurrence of `mark` (the head each reply of
// one command starts with); what comes before the first mark is a reply too.
inline std::vector<std::string> repliesAt(std::string_view input, std::string_view mark) {
    std::vector<std::string> replies;
    std::size_t from = 0;
    while (from < input.size()) {
        auto next = input.find(mark, from + 1);
        if (next == std::string_view::npos) next = input.size();
        replies.emplace_back(input.substr(from, next - from));
        from = next;
    }
    return replies;
}

}  // namespace quorral::fuzz

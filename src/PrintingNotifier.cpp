/*
 * Flushes after each message, so it shows at once.
 */
#include "PrintingNotifier.h"

#include <iostream>

namespace quorral {

void PrintNotifier::addMessage(const std::string& m) {
    std::cout << m << '\n' << std::flush;
}

}  // namespace quorral

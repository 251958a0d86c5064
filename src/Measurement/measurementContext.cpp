/*
 * Converts the system clock's tick count to floating-point seconds, keeping the fraction.
 */
#include "Measurement/measurementContext.h"

#include <chrono>

namespace quorral {

double systemTimeNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quorral

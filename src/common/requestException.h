#pragma once
// A failure whose text is meant for the client that made the request: the
// dispatcher puts the text into the reply's "StatusMessage".
#include <stdexcept>
#include <string>

namespace quorral {

class requestException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorral

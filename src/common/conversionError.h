#pragma once
#include <stdexcept>

namespace quorral {

// A value that cannot be converted: a text that is no number, a date text
// outside its form, Base64 with an incomplete last group, a JSON value of
// the wrong kind. what() explains the failure and quotes the value.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorral

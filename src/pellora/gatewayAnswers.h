#pragma once
// The answers the gateway gives the cloud service itself, in place of the
// instrument's reply: the fixed "#7,GP;" answer, the challenge answer
// ("#7,MD,<challenge>;") and the identity queries of the "#7" group. The
// instrument has always been asked first; its reply is what goes back when
// no rule applies.
#include <string>
#include <string_view>

namespace quorral {

// Everything the answers are made of.
struct AnswerContext {
    std::string devserial;           // the instrument's serial
    std::string devtype;             // the instrument's type code; "746" answers as "KV", every other as "SN"
    std::string identificationText;  // the installation's secret, first part of the hashed challenge
    std::string gx580Serial;         // the gateway box's serial; empty elsewhere
    std::string system;              // "darwin", "linux" or "windows"
    std::string version;             // the program's version text
};

// The reply to send for `request` (one command) answered `realResp` by the
// instrument. Throws std::invalid_argument for a reply shorter than two
// bytes.
std::string checkResp(const AnswerContext& context, std::string_view request, std::string_view realResp);

// The upper-case hexadecimal MD5 digest of identificationText, serial and
// challenge joined in this order.
std::string challengeAnswer(std::string_view identificationText, std::string_view serial,
                            std::string_view challenge);

// "#7,<code>,<kind>,<gateway serial>,<version>,0;".
std::string identityAnswer(const AnswerContext& context);

}  // namespace quorral

/*
 * Decides whether the cloud service gets the instrument's reply or one made here from the
 * AnswerContext. checkResp tries its rules in order and the first match wins; challengeAnswer and
 * identityAnswer build the two longer answers. Nothing is kept between calls.
 */
#include "pellora/gatewayAnswers.h"

#include "logger.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quorral {

namespace {

constexpr std::string_view fixedGpAnswer = "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;";

std::string identityCode(const AnswerContext& context) { return context.devtype == "746" ? "KV" : "SN"; }

std::size_t fieldCount(std::string_view command) {
    return static_cast<std::size_t>(std::count(command.begin(), command.end(), ',')) + 1;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string challengeAnswer(std::string_view identificationText, std::string_view serial,
                            std::string_view challenge) {
    const std::string joined = std::string(identificationText) + std::string(serial) + std::string(challenge);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available");
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA7 becomes "A7"; the 16 digest bytes give 32 characters.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

std::string identityAnswer(const AnswerContext& context) {
    std::string kind;
    // A gateway box serial outranks the system name. Without one the serial field is "0", so type
    // "746" on Linux gives "#7,KV,quorral_linux,0,<version>,0;".
    if (!context.gx580Serial.empty()) {
        kind = "580";
    } else if (context.system == "darwin") {
        kind = "quorral_mac";
    } else if (context.system == "windows") {
        kind = "quorral_win";
    } else {
        kind = "quorral_linux";
    }
    const std::string serial = context.gx580Serial.empty() ? "0" : context.gx580Serial;
    return "#7," + identityCode(context) + "," + kind + "," + serial + "," + context.version + ",0;";
}

std::string checkResp(const AnswerContext& context, std::string_view request, std::string_view realResp) {
    if (realResp.size() < 2) throw std::invalid_argument("the instrument's reply is shorter than two bytes");
    // A "?" just before the last character, as in "#7,GP,?;", marks a reply that the fixed answer
    // may replace. The challenge and identity rules below apply whatever the reply was.
    const bool asked = realResp[realResp.size() - 2] == '?';
    if (!asked && !contains(request, "#7")) return std::string(realResp);
    if (request.ends_with("#7,GP;") && asked) return std::string(fixedGpAnswer);
    const std::size_t fields = fieldCount(request);
    // "#7,MD,abc;" has two commas and so three fields; the challenge is "abc", without the final
    // character.
    if (contains(request, "#7,MD") && fields == 3) {
        std::string_view challenge = request.substr(request.rfind(',') + 1);
        challenge.remove_suffix(challenge.empty() ? 0 : 1);
        logger().info("calculating MD");
        return "#7,MD," + challengeAnswer(context.identificationText, context.devserial, challenge) + ";";
    }
    const std::string code = "#7," + identityCode(context) + ",";
    if (contains(request, code + "0")) return identityAnswer(context);
    // For code "SN", "#7,SN,A,1;" has four fields and gets "#7,SN,A;", while "#7,SN,A;" has three
    // and gets "#7,SN,A,,;".
    if (contains(request, code + "A")) return fields > 3 ? code + "A;" : code + "A,,;";
    if (contains(request, code + "F")) return code + "OK;";
    return std::string(realResp);
}

}  // namespace quorral

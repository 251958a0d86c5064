/*
 * Turns the raw text of a POST into a command and decides which address counts as the client's.
 * The body is tried as JSON first, and only a body that is not JSON is searched as a form, whose
 * payload goes through the same JSON reader.
 */
#include "UserInterface/postBody.h"

#include "UserInterface/forwardProof.h"
#include "common/hexDigit.h"
#include "common/jsonText.h"
#include "common/requestJson.h"

#include <stdexcept>

namespace quorral {

namespace {

std::string formDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return toValidUtf8(out);
}

}  // namespace

std::string formField(std::string_view form, std::string_view field) {
    while (true) {
        const auto end = form.find('&');
        const std::string_view pair = form.substr(0, end);
        const auto equals = pair.find('=');
        // A pair with an empty value is passed over, so "payload=&payload=x" yields "x". Names are
        // decoded before they are compared.
        if (equals != std::string_view::npos && equals + 1 < pair.size() &&
            formDecode(pair.substr(0, equals)) == field) {
            return formDecode(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos) return {};
        form.remove_prefix(end + 1);
    }
}

Json commandFromPostBody(std::string_view body) {
    if (!isValidUtf8(body)) throw std::invalid_argument("The body is not valid UTF-8");
    try {
        return readCommandJson(body);
    } catch (const RequestJsonLimitError&) {
        // Rethrown, as the handler below would go on to read the body as a form.
        throw;  // JSON, but more than a request may hold
    } catch (const RequestJsonError&) {
        // Not JSON: a form.
    }
    const std::string payload = formField(body, "payload");
    if (payload.empty()) throw std::invalid_argument("No payload received");
    return readCommandJson(payload);
}

std::string clientAddress(std::string_view peer, std::string_view xRealIp, std::string_view proof) {
    if (peer == "127.0.0.1" && !xRealIp.empty() && isForwardProof(proof)) return std::string(xRealIp);
    return std::string(peer);
}

}  // namespace quorral

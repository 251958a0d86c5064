/*
 * Takes one named member of a command's "Params" as text, or notes an error on the request and
 * gives nothing.
 */
#include "requestActions/channelParam.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "common/jsonText.h"
#include "common/truthy.h"

namespace quorral {

std::optional<std::string> channelParam(Request& request, const std::string& key) {
    const Json params = commandParams(request.command());
    const Json value = params.value(key, Json());
    if (!truthy(value)) {
        request.addError("The \"" + key + "\" parameter is missing");
        return std::nullopt;
    }
    // A number such as 5 goes through replyText, since get<std::string>() throws on it.
    return value.is_string() ? value.get<std::string>() : replyText(value);
}

}  // namespace quorral

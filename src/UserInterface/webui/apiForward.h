#pragma once
// The forward of a browser's POST "/" to the gateway's own API server on the
// loopback address. The API judges the command by the browser's address,
// which the forward puts into "X-Real-IP" and "X-Forwarded-For", with this
// run's secret as proof that the forward names it (forwardProof.h; values
// the browser sent under these three names are dropped). The forward speaks the API's
// own scheme: HTTPS when the API has its certificate files, verified
// against the API's own certificate (pinned, not the system's authorities);
// plain HTTP otherwise.
#include "UserInterface/webui/WebMessage.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorral {

struct ForwardTarget {
    std::string port;
    // The API's certificate folder when it speaks TLS.
    std::optional<std::filesystem::path> certificateFolder;
    std::chrono::seconds timeout{60};
    // The longest API reply the forward takes (it is held in memory).
    std::uint64_t maxReplyBytes = 512ull * 1024 * 1024;
};

// Whether a browser's header is passed on: every one except the address
// headers and the proof, which the forward sets itself, and those the HTTP client writes
// for the new connection (length, transfer coding, connection, expect).
bool forwardedHeader(std::string_view name);

// "sha256//" and the base64 SHA-256 of the public key of the first
// certificate in the file; empty when it cannot be read.
std::string publicKeyPin(const std::filesystem::path& certificate);

// Sends the post and gives the API's reply (status, headers, body). A
// transport failure logs "Failed to forward POST request: " and the cause,
// waits `failurePause` and answers 500 "Error forwarding request".
WebReply forwardToApi(const WebRequest& request, const ForwardTarget& target,
                      std::chrono::milliseconds failurePause = std::chrono::seconds(1));

}  // namespace quorral

#pragma once
// The forward of a browser's POST "/" to the gateway's own API server on the
// loopback address. The API judges the command by the browser's address,
// which the forward puts into "X-Real-IP" and "X-Forwarded-For", with this
// run's secret as proof that the forward names it (forwardProof.h; values
// the browser sent under these three names are dropped). The forward speaks the API's
// own scheme: HTTPS when the API has its certificate files, verified
// against the API's own certificate (pinned, not the system's authorities);
// plain HTTP otherwise.
//
// The API's reply goes on to the browser as it arrives. A reply that is
// complete within the forward's window soon after its head is answered whole,
// with its length, as it came; a longer or slower one is passed on while it
// comes (ReplyStream), and the forward reads no further ahead of the browser
// than its window: while the browser takes nothing, nothing more is read from
// the API, whose file reply then stops reading the instrument in turn. When
// the browser goes, or takes a write too slowly, the API's connection is
// closed at once and the API abandons its reply.
#include "UserInterface/webui/WebMessage.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quorral {

struct ForwardTarget {
    std::string port;
    // The API's certificate folder when it speaks TLS.
    std::optional<std::filesystem::path> certificateFolder;
    // For the connection, and for each wait for data of the API's reply.
    std::chrono::seconds timeout{60};
    // The most bytes of the API's reply held ahead of the browser (at least
    // 64 KiB); a reply up to this size is answered whole.
    std::size_t window = 1u << 20;
    // How long after the API's head a reply may take to be complete and
    // still be answered whole.
    std::chrono::milliseconds wholeReplyWait{200};
    // The time within which the browser must take each write of a reply
    // passed on as it comes (each of at most a quarter of the window). Less than
    // the time the API gives the forward for each of its own writes (30 s):
    // the forward stops reading while the browser takes nothing, and a reply
    // the API ended for that would look complete, as the API's replies carry
    // no length.
    std::chrono::milliseconds browserWriteTime{20000};
};

// Whether a browser's header is passed on: every one except the address
// headers and the proof, which the forward sets itself, and those the HTTP client writes
// for the new connection (length, transfer coding, connection, expect).
bool forwardedHeader(std::string_view name);

// "sha256//" and the base64 SHA-256 of the public key of the first
// certificate in the file; empty when it cannot be read.
std::string publicKeyPin(const std::filesystem::path& certificate);

// Sends the post and gives the API's reply: its status, its headers but
// those of the connection, and its body, whole or with the stream of the
// rest. A transport failure before the reply is given logs "Failed to forward
// POST request: " and the cause, waits `failurePause` and answers 500 "Error
// forwarding request"; one while the rest streams logs the same line and
// cuts the reply short (ReplyStream::Read::failed).
WebReply forwardToApi(const WebRequest& request, const ForwardTarget& target,
                      std::chrono::milliseconds failurePause = std::chrono::seconds(1));

}  // namespace quorral

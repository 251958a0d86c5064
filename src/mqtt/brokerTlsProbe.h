#pragma once
// Why a TLS connection to the MQTT broker fails. The MQTT client reports
// only that it failed; a handshake of our own with the publisher's CA,
// client certificate and key (TLS 1.2 or newer, as the client, host-name
// check) gives the TLS library's reason.
#include "mqtt/MqttPublisher.h"

#include <chrono>
#include <string>

namespace quorral {

// The reason, such as "certificate verify failed (unable to get local
// issuer certificate)" or "sslv3 alert handshake failure"; empty when the
// handshake succeeds or when the broker cannot be reached or does not
// answer within `timeout` (then TLS is not the cause).
std::string brokerTlsFailure(const MqttPublisher::Settings& settings, std::chrono::steady_clock::duration timeout);

}  // namespace quorral

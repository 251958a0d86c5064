#pragma once
// "setMqttConfig": the MQTT broker settings, password and TLS files.
#include "dispatch/Action.h"

#include <chrono>
#include <functional>

namespace quorral {

class setMqttConfigAction : public Action {
public:
    static constexpr std::chrono::milliseconds restartDelay{500};

    // `restart` asks for the program's restart; by default `restartDelay`
    // later, on the exit manager's timer.
    explicit setMqttConfigAction(std::function<void()> restart = {});

    // "Params", each member taken when present and not null: "password"
    // (written whole to the password file), "caCert", "certFile" and
    // "keyFile" (Base64, written to their files), "enabled", "username",
    // "port", "host" and "ssl" (merged into the "mqtt" section and saved).
    // Secrets are written atomically with mode 0600. Any given file or
    // setting is saved and the program restarts; a password alone is
    // written and used from the next start on. A "mqtt" section that the
    // settings check refuses ("Invalid configuration: app.mqtt.port") is
    // answered with that error, and nothing is written. Otherwise the steps
    // run in this order and a failure stops them where it happens: the
    // password, then each file decoded and written in the order above,
    // then the settings; a "certFile" that is no Base64 leaves the password
    // and the CA file replaced, itself, the key and the settings as they
    // were, and restarts nothing.
    void execute(Request& request, const ActionArgs& args) override;

private:
    std::function<void()> restart_;
};

}  // namespace quorral

#pragma once
// Picks the command set of an instrument by its type code.
#include "Device/connectionHelper.h"

#include <memory>
#include <string>
#include <vector>

namespace quorral {

class connectionFactory {
public:
    using Maker = std::shared_ptr<connectionHelper> (*)(std::shared_ptr<ConnectionInterface>, LogEnablerPtr, Pause);

    struct HelperEntry {
        std::string typeCode;
        std::string className;
        Maker make;
    };

    // `pause` is handed to every command set the factory makes.
    explicit connectionFactory(Pause pause = {});

    // Type code (exact text) to command-set class, in table order: 346, 561,
    // 742, 746, 458, 738, 735, 342, 624, 627.
    const std::vector<HelperEntry> helper_map;

    // The command set of the class mapped to `device_type`, made with the
    // link and the switch (the shared default switch when none is given); a
    // generic command set, after the warning "Unsupported device type:
    // <type>, using base helper", for a type without an entry. Making it
    // reads the serial, so this blocks until the instrument gives one or an
    // exchange fails; Disconnected passes on.
    std::shared_ptr<connectionHelper> createConnection(const std::string& device_type,
                                                       std::shared_ptr<ConnectionInterface> connectionInterface,
                                                       LogEnablerPtr logController = nullptr) const;

    // A generic command set over the link with the shared default switch.
    std::shared_ptr<connectionHelper> getDefaultConnection(std::shared_ptr<ConnectionInterface> connectionInterface) const;

private:
    Pause pause_;
};

}  // namespace quorral

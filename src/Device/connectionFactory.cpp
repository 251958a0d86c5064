/*
 * Chooses the command-set class for an instrument by comparing its type code with a fixed table of
 * codes and builder functions. A lookup that finds an entry calls its builder; one that finds none
 * falls back to the generic connectionHelper. The link and the log switch are moved on to the new
 * object, while the factory's pause function is copied, so one factory can serve repeated calls.
 */
#include "Device/connectionFactory.h"

#include "Device/modelConnectionHelpers.h"
#include "logger.h"

namespace quorral {

namespace {

// A plain function for one concrete class, so that its address fits the Maker pointer stored in
// the table. The returned pointer converts to the base type.
template <class Helper>
std::shared_ptr<connectionHelper> make(std::shared_ptr<ConnectionInterface> link, LogEnablerPtr logController,
                                       Pause pause) {
    return std::make_shared<Helper>(std::move(link), std::move(logController), std::move(pause));
}

template <class Helper>
connectionFactory::HelperEntry entry(std::string typeCode, std::string className) {
    return {std::move(typeCode), std::move(className), &make<Helper>};
}

std::vector<connectionFactory::HelperEntry> helperTable() {
    return {
        entry<KV346ConnectionHelper>("346", "KV346ConnectionHelper"),
        entry<KV561ConnectionHelper>("561", "KV561ConnectionHelper"),
        entry<KV742ConnectionHelper>("742", "KV742ConnectionHelper"),
        entry<KV746ConnectionHelper>("746", "KV746ConnectionHelper"),
        entry<KV458ConnectionHelper>("458", "KV458ConnectionHelper"),
        entry<KV738ConnectionHelper>("738", "KV738ConnectionHelper"),
        entry<KV735ConnectionHelper>("735", "KV735ConnectionHelper"),
        entry<KV342ConnectionHelper>("342", "KV342ConnectionHelper"),
        entry<KV624ConnectionHelper>("624", "KV624ConnectionHelper"),
        entry<KV627ConnectionHelper>("627", "KV627ConnectionHelper"),
    };
}

}  // namespace

connectionFactory::connectionFactory(Pause pause) : helper_map(helperTable()), pause_(std::move(pause)) {}

std::shared_ptr<connectionHelper> connectionFactory::createConnection(
    const std::string& device_type, std::shared_ptr<ConnectionInterface> connectionInterface,
    LogEnablerPtr logController) const {
    if (!logController) logController = sharedLogEnabler();
    // Compares in table order as exact text: "346" finds KV346ConnectionHelper, while "0346" or an
    // empty code runs through to the generic fallback below.
    for (const auto& helper : helper_map) {
        if (helper.typeCode == device_type) {
            logger().info("helper_class: " + helper.className);
            return helper.make(std::move(connectionInterface), std::move(logController), pause_);
        }
    }
    logger().warning("Unsupported device type: " + device_type + ", using base helper");
    return std::make_shared<connectionHelper>(std::move(connectionInterface), std::move(logController), pause_);
}

std::shared_ptr<connectionHelper> connectionFactory::getDefaultConnection(
    std::shared_ptr<ConnectionInterface> connectionInterface) const {
    // The null switch makes the connectionHelper constructor take the shared one.
    return std::make_shared<connectionHelper>(std::move(connectionInterface), nullptr, pause_);
}

}  // namespace quorral

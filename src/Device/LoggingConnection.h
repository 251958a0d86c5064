#pragma once
// An instrument's link as its command set sees it: wraps any link and writes
// the traffic to the log (category "readWrite") while the instrument's log
// switch is on. Every line starts with the two tags, the instrument's serial
// and type code. Error lines of failing reads and exchanges, and the
// "clearing queue" warning, are written whatever the switch says.
#include "Device/ConnectionInterface.h"
#include "Device/LogEnabler.h"

#include <memory>
#include <string>

namespace quorral {

// Bytes as a log line shows them: between double quotes; printable ASCII
// as it is except '"' and '\' (written \" and \\); CR, LF and TAB as \r, \n
// and \t; every other byte as \xNN with two lowercase hex digits.
std::string printableBytes(std::string_view bytes);
// Appends printableBytes(bytes) to out.
void appendPrintableBytes(std::string& out, std::string_view bytes);

// The switch of every logging link made without one. It is on, and nothing
// switches it.
LogEnablerPtr defaultLogEnabler();

class LoggingConnection : public ConnectionInterface {
public:
    // Throws std::invalid_argument when the wrapped link is missing. A null
    // logCondition means the process-wide defaultLogEnabler().
    explicit LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                               std::string logSerial = "unknown", std::string logType = "unknown",
                               LogEnablerPtr logCondition = nullptr, int maxLogLen = 500);

    // The wrapped link's values: this link has none of its own.
    int defaultTimeout() const override { return connectionInterface_->defaultTimeout(); }
    int bufferSize() const override { return connectionInterface_->bufferSize(); }
    UsbDevicePtr dev() const override { return connectionInterface_->dev(); }

    const std::shared_ptr<ConnectionInterface>& connectionInterface() const { return connectionInterface_; }
    const std::string& logSerial() const { return logSerial_; }
    const std::string& logType() const { return logType_; }
    const LogEnablerPtr& condition() const { return condition_; }
    int maxLogLen() const { return maxLogLen_; }

    // One packet; logged as its bytes, or as "<n>bytes" when longer than maxLogLen.
    Bytes read(int timeout = 1000) override;
    // A failing write is passed on without a line of this link.
    void write(std::string_view command, int timeout = 4000, bool add_to_Log = true) override;
    // The wrapped link's whole exchange, logged as one line (the reply as a
    // byte count from maxLogLen bytes on).
    Bytes read_single(std::string_view command, bool add_to_Log = true, int timeout = 10000) override;
    void begin_transaction() override { connectionInterface_->begin_transaction(); }
    void end_transaction() override { connectionInterface_->end_transaction(); }
    // The warning "clearing queue", then the wrapped link's draining.
    void clear_queue() override;

private:
    const std::string& tags() const;
    // "<tags><operation>": the start of a traffic line, in this thread's line
    // buffer (its room is kept from line to line).
    std::string& trafficLine(std::string_view operation) const;

    std::shared_ptr<ConnectionInterface> connectionInterface_;
    std::string logSerial_;
    std::string logType_;
    LogEnablerPtr condition_;
    int maxLogLen_;
    std::string tags_;  // "<serial> <type>", the start of every line
};

}  // namespace quorral

/*
 * Sits between an instrument's command set and its link and turns the traffic into log lines.
 * Reads, writes and exchanges go to the wrapped link first and are logged once their outcome is
 * known. Lines are built in one buffer per thread, so a line must reach the logger before the same
 * thread begins another. A failing read or exchange is logged and rethrown unchanged, while a
 * failing write passes through silently.
 */
#include "Device/LoggingConnection.h"

#include "logger.h"

#include <exception>
#include <stdexcept>

namespace quorral {

namespace {

constexpr LogType readWrite{"readWrite"};

// An exception_ptr cannot be inspected directly, so the error is thrown again to reach its text,
// which is copied out before the handler ends.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The traffic line being built on this thread. Lines are written before the
// next one is begun, so one buffer per thread serves them all.
std::string& lineBuffer() {
    // Each call on a thread returns the same string, so a reference kept from an earlier line
    // shows the new text.
    thread_local std::string line;
    line.clear();
    return line;
}

}  // namespace

void appendPrintableBytes(std::string& out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() + 2);
    out += '"';
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and the shift below would
        // index outside the digits. Byte 0xb5 gives hex[11] and hex[5], written as \xb5.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b >= 0x20 && b < 0x7f) {
                    out += c;
                } else {
                    out += "\\x";
                    out += hex[b >> 4];
                    out += hex[b & 0xf];
                }
        }
    }
    out += '"';
}

std::string printableBytes(std::string_view bytes) {
    std::string out;
    appendPrintableBytes(out, bytes);
    return out;
}

LogEnablerPtr defaultLogEnabler() {
    // Built once, even when several threads ask first at the same moment; callers get pointers to
    // this one switch.
    static const LogEnablerPtr shared = std::make_shared<LogEnabler>();
    return shared;
}

// tags_ is built from the members, because the parameters have been moved from by then. This
// relies on logSerial_ and logType_ being declared before tags_.
LoggingConnection::LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface, std::string logSerial,
                                     std::string logType, LogEnablerPtr logCondition, int maxLogLen)
    : connectionInterface_(std::move(connectionInterface)),
      logSerial_(std::move(logSerial)),
      logType_(std::move(logType)),
      condition_(logCondition ? std::move(logCondition) : defaultLogEnabler()),
      maxLogLen_(maxLogLen),
      tags_(logSerial_ + " " + logType_) {
    if (!connectionInterface_) throw std::invalid_argument("LoggingConnection needs a link to wrap");
}

const std::string& LoggingConnection::tags() const { return tags_; }

Bytes LoggingConnection::read(int timeout) {
    Bytes packet;
    try {
        packet = connectionInterface_->read(timeout);
    } catch (...) {
        logger().error(tags() + " read: " + errorText(std::current_exception()));
        throw;
    }
    if (*condition_) {
        std::string& line = trafficLine(" read: ");
        // With the default limit of 500, a packet of 500 bytes is written out and one of 501
        // becomes "501bytes".
        if (packet.size() > static_cast<std::size_t>(maxLogLen_)) {
            line += std::to_string(packet.size());
            line += "bytes";
        } else {
            appendPrintableBytes(line, packet);
        }
        logger().info(readWrite, line);
    }
    return packet;
}

void LoggingConnection::write(std::string_view command, int timeout, bool add_to_Log) {
    connectionInterface_->write(command, timeout, add_to_Log);
    // Reached only when the wrapped write returned. The command is shown in full, as maxLogLen
    // limits replies only.
    if (*condition_) {
        std::string& line = trafficLine(" write: ");
        appendPrintableBytes(line, command);
        logger().info(readWrite, line);
    }
}

std::string& LoggingConnection::trafficLine(std::string_view operation) const {
    std::string& line = lineBuffer();
    line += tags_;
    line += operation;
    return line;
}

Bytes LoggingConnection::read_single(std::string_view command, bool add_to_Log, int timeout) {
    // "<tags> read_single: <command> -> ", then the reply or the error.
    const auto head = [&]() -> std::string& {
        // Runs only after the exchange has ended: the wrapped link may log on this thread too and
        // would clear a line begun earlier.
        std::string& line = trafficLine(" read_single: ");
        line += command;
        line += " -> ";
        return line;
    };
    Bytes reply;
    try {
        reply = connectionInterface_->read_single(command, add_to_Log, timeout);
    } catch (...) {
        std::string& line = head();
        line += errorText(std::current_exception());
        logger().error(line);
        throw;
    }
    if (*condition_) {
        std::string& line = head();
        // The limit itself already counts as long here, unlike in read(): at 500, a reply of 499
        // bytes is shown and one of 500 becomes "500".
        if (reply.size() < static_cast<std::size_t>(maxLogLen_)) {
            appendPrintableBytes(line, reply);
        } else {
            line += std::to_string(reply.size());
        }
        logger().info(readWrite, line);
    }
    return reply;
}

void LoggingConnection::clear_queue() {
    logger().warning("clearing queue");
    connectionInterface_->clear_queue();
}

}  // namespace quorral

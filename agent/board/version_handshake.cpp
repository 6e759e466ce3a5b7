#include "version_handshake.hpp"

#include "logging.hpp"

namespace quorvane {

namespace {

constexpr int VERSION_POLLS = 15;

// The bytes the board has sent so far, without waiting: what was waiting
// when asked, not whatever a chatty board adds meanwhile.
std::string read_waiting(SerialPort& port) {
    const std::size_t waiting = port.in_waiting();
    std::string bytes;
    while (bytes.size() < waiting) {
        const std::string chunk = port.read_available();
        if (chunk.empty()) break;
        bytes += chunk;
    }
    return bytes;
}

VersionAnswer lost_answer(const std::exception& e) {
    log_error(std::string("Lost connection to Arduino: ") + e.what());
    return {VersionAnswer::lost, {}, e.what(), {}};
}

// Every poll counts, whether bytes were waiting or not. Lines the board
// finishes before its reply are dropped; what follows the reply is the
// reader's.
VersionAnswer poll_version(SerialPort& port, const StopSignal& wake,
                           std::chrono::milliseconds poll_pause) {
    std::string received;
    for (int poll = 0; poll < VERSION_POLLS; ++poll) {
        try {
            received += read_waiting(port);
        } catch (const PortInterrupted&) {
            throw;
        } catch (const std::exception& e) {
            return lost_answer(e);
        }
        if (const auto start = find_version_reply(received)) {
            const std::string_view reply = std::string_view(received).substr(*start, 5);
            log_debug("[ARDUINO] " + describe_version_reply(reply));
            if (const auto version = version_from_reply(reply)) {
                return {VersionAnswer::answered, *version, {}, received.substr(*start + 5)};
            }
        }
        if (wake.wait_for(poll_pause)) throw PortInterrupted("interrupted");
    }
    if (!received.empty()) {
        log_debug("[ARDUINO] " + describe_version_reply(received.substr(0, 5)));
    }
    // Whole lines are dropped as before a reply; a line still coming may be
    // the start of a reply that is late.
    const std::size_t last_line_end = received.rfind('\n');
    if (last_line_end != std::string::npos) received.erase(0, last_line_end + 1);
    return {VersionAnswer::silent, {}, {}, std::move(received)};
}

}  // namespace

void write_logged(SerialPort& port, std::string_view bytes) {
    if (log_enabled(LogLevel::debug)) log_debug("[AGENT] to the board: " + log_excerpt(bytes));
    port.write(bytes);
}

VersionAnswer ask_version(SerialPort& port, const StopSignal& wake,
                          std::chrono::milliseconds poll_pause) {
    try {
        // Whatever the board said before the request (a key pressed while
        // the port settled) is no part of the reply.
        const std::string before = read_waiting(port);
        if (!before.empty() && log_enabled(LogLevel::debug)) {
            log_debug("[ARDUINO] " + log_excerpt(before) +
                      " (before the version request, dropped)");
        }
        write_logged(port, "v\n");
    } catch (const PortInterrupted&) {
        throw;
    } catch (const SerialError& e) {
        // A board pulled out while the port settled: the board's fault, told
        // as a lost board, never a failed request.
        return lost_answer(e);
    }
    return poll_version(port, wake, poll_pause);
}

FirmwareVerdict judge_firmware(const VersionAnswer& answer,
                               const std::optional<FirmwareVersion>& expected,
                               const std::string& firmware) {
    const std::string wanted = firmware.empty() ? std::string() : " for " + firmware;
    if (answer.outcome != VersionAnswer::answered) {
        return {"wrong_firmware",
                "the board did not answer the version request: it runs other firmware" +
                    (firmware.empty() ? std::string() : " (flash " + firmware + " to use it)"),
                false};
    }
    if (!expected) {
        return {"wrong_firmware",
                "the board runs firmware version " + firmware_version_text(answer.version) +
                    ", and no version is known" + wanted,
                false};
    }
    if (answer.version != *expected) {
        return {"wrong_firmware",
                "the board runs firmware version " + firmware_version_text(answer.version) +
                    ", expected " + firmware_version_text(*expected) + wanted,
                false};
    }
    return {"flashed", {}, true};
}

}  // namespace quorvane

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

// Request handlers (request thread).
void check_arduino_connection(const std::string& firmware,
                              const std::optional<std::string>& serial_port = "auto_scan");
void handle_run_message(const std::string& firmware);
void handle_output_message(const std::string& text);

// The board reader (request thread only): start it on the current port name,
// stop it and wait until it has ended.
void start_reader();
void stop_reader();
bool reader_running();
// Used at shutdown: stops the reader and closes a port left open.
void stop_reader_and_close_port();

// Reader body: relays board lines and reopens a lost port.
void arduino_connect(const std::optional<std::string>& port, int baud, int retries);
void arduino_connect_sync();

// One board line, already framed by its line feed.
struct InputEvent {
    std::int64_t id;
    std::int64_t value;
};
struct StateReport {
    std::string text;
};
struct OtherLine {};
struct EmptyLine {};
using BoardLine = std::variant<EmptyLine, InputEvent, StateReport, OtherLine>;

// Decodes and classifies a line (without its line feed). Throws
// std::invalid_argument for an input line whose number does not parse.
BoardLine parse_board_line(std::string_view raw, std::string* decoded = nullptr);

}  // namespace quorvane

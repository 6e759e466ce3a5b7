/*
 * Carries out a flash request from the released port to the answer. handle_flash_message takes the
 * port from the board link, has write_image choose the speed and the image and run avrdude, and
 * sends the frontend the outcome. Requests that cannot be carried out, file errors and passed time
 * limits travel as exceptions up to its catch blocks, where they become a failed result. The port
 * must be released before avrdude starts, because avrdude opens it itself.
 */
#include "flashing.hpp"

#include <fstream>
#include <stdexcept>

#include "board_link.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "text_lines.hpp"

namespace quorvane {

namespace {

// A request that cannot be carried out; it answers "fail".
class FlashError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Removes the temporary directory however the flash ends.
class TempDir {
  public:
    TempDir() : path_(make_private_temp_dir()) {}
    ~TempDir() {
        // The error_code overload reports a failure without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string upload_speed(const std::optional<std::string>& programmer) {
    // A missing value equals neither string, so it reaches the throw and is reported there as not
    // a string.
    if (programmer == "v2") return "115200";
    if (programmer == "v1") return "57600";
    throw FlashError("unknown programmer: " + programmer.value_or("(not a string)"));
}

// The name becomes a directory under the data directory; anything that could
// climb out of firmware/ or reach elsewhere is refused.
bool is_plain_component(const std::string& name) {
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would
    // stop before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::string remote_image(const std::filesystem::path& bundle_dir, const std::string& firmware) {
    log_debug("Flashing main.hex");
    // Checked before the name is joined to the path: "../x" is refused for its slash, while
    // "blink" gives firmware/blink/main.hex under the bundle directory.
    if (!is_plain_component(firmware)) {
        throw FlashError("firmware name is not a plain name: " + firmware);
    }
    // Joined with "/" on every system: avrdude takes it inside its -U text.
    return bundle_dir.generic_string() + "/firmware/" + firmware + "/main.hex";
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.close();
    // One test covers every step, since a failed open, write or close leaves the stream in a
    // failed state that the later calls do not clear.
    if (!file) throw FlashError("cannot write " + path.string());
}

// Picks the speed and the image, then runs avrdude. An accelerate image
// exists only during this call, whichever way it ends.
ProcessResult write_image(const FlashRequest& request, const std::string& port,
                          const std::filesystem::path& bundle_dir, const StopSignal& cancel) {
    // Chosen first, so an unknown programmer is refused before a temporary directory is made.
    const std::string speed = upload_speed(request.programmer);
    const std::optional<std::string>& mode = request.execution_mode;
    if (mode == "remote") {
        return run_avrdude(
            avrdude_arguments(port, speed, remote_image(bundle_dir, request.firmware)), &cancel);
    }
    if (mode == "accelerate") {
        log_debug("Flashing accelerate.hex");
        if (request.hex && log_enabled(LogLevel::debug)) log_debug(log_excerpt(*request.hex));
        if (!request.hex) throw FlashError("accelerate mode without \"hex\"");
        // Must outlive the avrdude run: the directory is removed when this object leaves the
        // scope, after run_avrdude has returned its result.
        const TempDir dir;
        const std::string image = dir.path().generic_string() + "/accelerate.hex";
        // The file is written and closed before avrdude is started to read it.
        write_text_file(image, *request.hex);
        return run_avrdude(avrdude_arguments(port, speed, image), &cancel);
    }
    throw FlashError("unknown execution mode: " + mode.value_or("(not a string)"));
}

// One record per line of avrdude's output, so none of it can pass for a
// record of ours.
void log_avrdude_output(std::string_view output) {
    for (const std::string_view line : split_lines(output)) {
        if (!line.empty()) log_debug("[AVRDUDE] " + std::string(line));
    }
}

}  // namespace

std::vector<std::string> avrdude_arguments(const std::string& port, const std::string& speed,
                                           const std::string& image) {
    // "-c arduino" selects the Arduino bootloader's protocol, and the speed after -b has to match
    // that bootloader, which is why it depends on the request's programmer.
    return {"-v",
            "-V",
            "-p",
            "atmega328p",
            "-c",
            "arduino",
            "-P",
            port,
            "-b",
            speed,
            "-D",
            "-U",
            "flash:w:" + image + ":i"};
}

ProcessResult run_avrdude(const std::vector<std::string>& args, const StopSignal* cancel) {
    RunOptions options;
    options.cancel = cancel;
    // The ceiling bounds the whole run even while progress goes on; the other two limits catch a
    // board that never starts or stops halfway.
    options.timeout = AVRDUDE_CEILING;
    options.first_output_within = AVRDUDE_TIMEOUT;
    options.silence_at_most = AVRDUDE_TIMEOUT;
    // Its progress bar grows by "#"; its complaints about a board that does
    // not answer are no progress.
    options.counts_as_progress = [](std::string_view chunk) {
        return chunk.find('#') != std::string_view::npos;
    };
    return run_process(avrdude_location(), args, options);
}

std::string flash_failure_record(std::string_view avrdude_stderr) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = avrdude_stderr.find_first_not_of(blanks);
    // The all-blank case is handled apart because substr throws when its start is npos.
    const std::string_view text =
        first == std::string_view::npos
            ? std::string_view{}
            : avrdude_stderr.substr(first, avrdude_stderr.find_last_not_of(blanks) - first + 1);
    // The lines "a" and "b" become this heading followed by "\n\ta\n\tb", so the whole output
    // stays one log record.
    std::string record = "Flashing device fail: ";
    for (const std::string_view line : split_lines(text)) {
        record += "\n\t";
        record += line;
    }
    return record;
}

// Each path that returns sends the frontend one message: a disconnected status when there is no
// port to flash, otherwise a flash result.
void handle_flash_message(const FlashRequest& request, BoardLink& board, FrontendLink& frontend,
                          const std::filesystem::path& bundle_dir) {
    log_debug("Flashing device");
    log_debug("execution mode " + request.execution_mode.value_or("(not a string)"));

    const std::optional<std::string> port = board.release_port();
    if (!port) {
        log_warning("No Arduino device found on any serial port.");
        frontend.send(arduino_status_message("disconnected"));
        return;
    }

    ProcessResult result;
    try {
        result = write_image(request, *port, bundle_dir, board.shutdown_signal());
    } catch (const ProcessCancelled&) {
        log_warning("Flashing stopped: the agent is stopping");
        frontend.send(flash_result_message(false));
        return;
    } catch (const ProcessTimeout& e) {
        log_error(std::string("Flashing device timed out: ") + e.what());
        frontend.send(flash_result_message(false));
        return;
    } catch (const std::exception& e) {
        // FlashError and file errors end here. The reason goes to the debug log, and the frontend
        // gets only the failed result.
        log_debug(e.what());
        frontend.send(flash_result_message(false));
        return;
    }

    if (log_enabled(LogLevel::debug)) log_avrdude_output(result.err);
    // A non-zero exit raises no exception here: avrdude ran and reported the failure itself, so
    // its error output is logged as the explanation.
    if (result.exit_status != 0) {
        log_error(flash_failure_record(result.err));
        frontend.send(flash_result_message(false));
        return;
    }
    log_debug("Flashing device success.");
    frontend.send(flash_result_message(true));
    // Comes after avrdude has ended, so the two do not compete for the port.
    board.resume(request.firmware);
}

}  // namespace quorvane

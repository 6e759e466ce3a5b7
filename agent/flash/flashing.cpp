#include "flashing.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "avrdude.hpp"
#include "avrdude_progress.hpp"
#include "board_link.hpp"
#include "intel_hex.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "run_limits.hpp"
#include "text_lines.hpp"

namespace quorvane {

namespace {

// A request that cannot be carried out; it answers "fail", with this reason
// for frontends that ask.
class FlashError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Progress messages for the frontends that asked, about ten a second at most.
class ProgressReporter {
  public:
    explicit ProgressReporter(FrontendLink& frontend) : frontend_(frontend) {}

    void on_error_output(std::string_view chunk) {
        const auto progress = parser_.feed(chunk);
        if (!progress) return;
        const auto now = std::chrono::steady_clock::now();
        const bool news = progress->phase != last_.phase || progress->percent == 100;
        if (!news && now - last_sent_ < min_interval) return;
        last_ = *progress;
        last_sent_ = now;
        frontend_.send(Feature::flash_progress, "",
                       flash_progress_message(progress->phase, progress->percent));
    }

  private:
    static constexpr auto min_interval = std::chrono::milliseconds(100);
    FrontendLink& frontend_;
    AvrdudeProgress parser_;
    FlashProgress last_;
    std::chrono::steady_clock::time_point last_sent_;
};

// Answers "fail"; frontends that asked learn why.
void send_fail(FrontendLink& frontend, const std::string& reason) {
    frontend.send(Feature::reasons, flash_result_message(false), flash_fail_message(reason));
}

std::string timeout_reason(const ProcessTimeout& timeout) {
    switch (timeout.limit()) {
        case ProcessTimeout::Limit::first_output:
            return "the board does not answer: its bootloader did not reply within " +
                   describe_duration(AVRDUDE_TIMEOUT) +
                   " (check the cable and the port, then try again)";
        case ProcessTimeout::Limit::silence:
            return "flashing stalled: no progress for " + describe_duration(AVRDUDE_TIMEOUT);
        case ProcessTimeout::Limit::overall:
            break;
    }
    return "flashing took longer than " + describe_duration(AVRDUDE_CEILING);
}

// Removes the temporary directory however the flash ends.
class TempDir {
  public:
    TempDir() : path_(make_private_temp_dir()) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string upload_speed(const std::optional<std::string>& programmer) {
    if (programmer == "v2") return "115200";
    if (programmer == "v1") return "57600";
    throw FlashError("unknown programmer: " + programmer.value_or("(not a string)"));
}

// The name becomes a directory under the data directory; anything that could
// climb out of firmware/ or reach elsewhere is refused.
bool is_plain_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// The image avrdude is to write: a bundled firmware's file, or the text a
// frontend sent, which goes to a private file as it is.
struct Image {
    std::string bundled_path;
    const std::string* text = nullptr;
};

std::string read_bundled_image(const std::filesystem::path& path, const std::string& firmware) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw FlashError("no image for firmware " + firmware);
    }
    std::ifstream file(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file) throw FlashError("cannot read the image for firmware " + firmware);
    return text;
}

// Finds the image and checks it, before the board is disturbed: a refused
// image leaves the board's port open and its lines coming. None for a mode
// that has no image (refused later, with the rest of the request).
std::optional<Image> checked_image(const FlashRequest& request,
                                   const std::filesystem::path& bundle_dir) {
    const std::optional<std::string>& mode = request.execution_mode;
    if (mode == "remote") {
        log_debug("Flashing main.hex");
        if (!is_plain_component(request.firmware)) {
            throw FlashError("firmware name is not a plain name: " + request.firmware);
        }
        // Joined with "/" on every system: avrdude takes it inside its -U text.
        Image image{bundle_dir.generic_string() + "/firmware/" + request.firmware + "/main.hex"};
        if (const auto fault =
                intel_hex_fault(read_bundled_image(image.bundled_path, request.firmware))) {
            throw FlashError("bad image for firmware " + request.firmware + ": " + *fault);
        }
        return image;
    }
    if (mode == "accelerate") {
        log_debug("Flashing accelerate.hex");
        if (request.hex && log_enabled(LogLevel::debug)) log_debug(log_excerpt(*request.hex));
        if (!request.hex) throw FlashError("accelerate mode without \"hex\"");
        if (const auto fault = intel_hex_fault(*request.hex)) {
            throw FlashError("bad image: " + *fault);
        }
        return Image{{}, &*request.hex};
    }
    return std::nullopt;
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    // Byte for byte as sent: no line-ending translation on Windows.
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file) throw FlashError("cannot write " + path.string());
}

// Picks the speed, then runs avrdude on the checked image. A frontend's
// image exists only during this call, whichever way it ends.
ProcessResult write_image(const FlashRequest& request, const std::optional<Image>& image,
                          const std::string& port, const StopSignal& cancel,
                          ProgressReporter& progress) {
    const std::string speed = upload_speed(request.programmer);
    const auto run = [&](const std::string& path) {
        return run_avrdude(
            avrdude_arguments(port, speed, path), &cancel,
            [&progress](std::string_view chunk) { progress.on_error_output(chunk); });
    };
    if (!image) {
        throw FlashError("unknown execution mode: " +
                         request.execution_mode.value_or("(not a string)"));
    }
    if (!image->text) return run(image->bundled_path);
    const TempDir dir;
    const std::string path = dir.path().generic_string() + "/accelerate.hex";
    write_text_file(path, *image->text);
    return run(path);
}

}  // namespace

void handle_flash_message(const FlashRequest& request, BoardLink& board, FrontendLink& frontend,
                          const std::filesystem::path& bundle_dir) {
    log_debug("Flashing device");
    log_debug("execution mode " + request.execution_mode.value_or("(not a string)"));

    std::optional<Image> image;
    try {
        image = checked_image(request, bundle_dir);
    } catch (const FlashError& e) {
        log_warning(std::string("Flashing refused: ") + e.what());
        send_fail(frontend, e.what());
        return;
    }

    const BoardLink::ReleasedPort released = board.release_port();
    if (!released.device) {
        frontend.send(Feature::reasons, arduino_status_message("disconnected"),
                      arduino_status_message("disconnected", released.reason));
        return;
    }
    const std::string& port = *released.device;

    ProgressReporter progress(frontend);
    ProcessResult result;
    try {
        result = write_image(request, image, port, board.shutdown_signal(), progress);
    } catch (const ProcessCancelled&) {
        log_warning("Flashing stopped: the agent is stopping");
        send_fail(frontend, "the agent is stopping");
        return;
    } catch (const ProcessTimeout& e) {
        log_error(std::string("Flashing device timed out: ") + e.what());
        send_fail(frontend, timeout_reason(e));
        return;
    } catch (const ProcessStartError& e) {
        log_debug(e.what());
        send_fail(frontend,
                  std::string("avrdude is missing or cannot be started (") + e.what() + ")");
        return;
    } catch (const std::exception& e) {
        log_debug(e.what());
        send_fail(frontend, e.what());
        return;
    }

    if (log_enabled(LogLevel::debug)) log_avrdude_output(result.err);
    if (result.exit_status != 0) {
        log_error(flash_failure_record(result.err));
        send_fail(frontend, avrdude_failure_reason(result.err, result.exit_status));
        return;
    }
    log_debug("Flashing device success.");
    frontend.send(flash_result_message(true));
    board.resume(request.firmware);
}

}  // namespace quorvane

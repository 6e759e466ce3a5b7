/*
 * Finds and checks the image a request names, runs avrdude on it and turns the way the run ended
 * into a reason. checked_image comes first, and its result is handed to write_image together with
 * the same request. Inside, a request that cannot be carried out throws FlashError, which does not
 * leave these functions: checked_image turns it into FlashRefused, write_image into the text it
 * returns. While avrdude runs, its error output passes through ProgressReporter to the frontend.
 */
#include "flashing.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "avrdude.hpp"
#include "avrdude_progress.hpp"
#include "board_profile.hpp"
#include "frontend_link.hpp"
#include "intel_hex.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "path_text.hpp"
#include "run_limits.hpp"
#include "temp_dirs.hpp"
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

    // Changes that come too soon after the last message are dropped, not queued: with changes 30,
    // 60, 90 and 120 ms after a message, only the one at 120 goes out. A new phase and 100 percent
    // are sent at once, so the frontend sees each bar begin and fill up. The time and progress
    // remembered are those of the last message sent, not of the last change.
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

// The overall limit leaves the switch for the last line, which also keeps a return on each path.
std::string timeout_reason(const ProcessTimeout& timeout, const AvrdudeLimits& limits) {
    switch (timeout.limit()) {
        case ProcessTimeout::Limit::first_output:
            return "the board does not answer: its bootloader did not reply within " +
                   describe_duration(limits.first_progress) +
                   " (check the cable and the port, then try again)";
        case ProcessTimeout::Limit::silence:
            return "flashing stalled: no progress for " + describe_duration(limits.stall);
        case ProcessTimeout::Limit::overall:
            break;
    }
    return "flashing took longer than " + describe_duration(limits.ceiling);
}

// The first code means this process has reached its own limit, the second that the whole system
// has.
bool is_out_of_descriptors(std::error_code code) {
    return code == std::errc::too_many_files_open ||
           code == std::errc::too_many_files_open_in_system;
}

// Not the board's fault and not a missing avrdude: the user can do
// something about it.
std::string out_of_descriptors_reason(const std::string& detail) {
    return "the agent has run out of file descriptors, so avrdude could not be started (" + detail +
           "): close programs you do not need, or restart the agent";
}

// Removes the temporary directory however the flash ends.
class TempDir {
  public:
    TempDir() : path_(make_private_temp_dir()) {}
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the program.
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

// An empty optional stands for a value that was not a string. It ends in the same error as a name
// without a known speed, and the message tells the two apart.
std::string upload_speed(const std::optional<std::string>& programmer) {
    if (programmer) {
        if (const auto speed = upload_speed_for(*programmer)) return std::string(*speed);
    }
    throw FlashError("unknown programmer: " + programmer.value_or("(not a string)"));
}

// The name becomes a directory under the data directory; anything that could
// climb out of firmware/ or reach elsewhere is refused.
bool is_plain_component(const std::string& name) {
    // The explicit length keeps the NUL character in the set; taken as a plain C string, the
    // literal would end after the backslash.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::string read_bundled_image(const std::filesystem::path& path, const std::string& firmware) {
    std::error_code error;
    // With an error code, a path that cannot be examined counts as no file. The throwing overload
    // would raise an exception that checked_image does not turn into a refusal.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw FlashError("no image for firmware " + firmware);
    }
    std::ifstream file(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Reading through buffer iterators does not mark the stream at its end, so this test does not
    // mistake a fully read file for a failure; it catches one that could not be opened.
    if (!file) throw FlashError("cannot read the image for firmware " + firmware);
    return text;
}

// Finds the image and checks it, before the board is disturbed: a refused
// image leaves the board's port open and its lines coming. None for a mode
// that has no image (refused later, with the rest of the request).
std::optional<FlashImage> find_image(const FlashRequest& request,
                                     const std::filesystem::path& bundle_dir) {
    // An empty mode compares unequal to both names below, so it ends at the final return just as
    // an unknown mode does.
    const std::optional<std::string>& mode = request.execution_mode;
    if (mode == "remote") {
        log_debug("Flashing main.hex");
        if (!is_plain_component(request.firmware)) {
            throw FlashError("firmware name is not a plain name: " + request.firmware);
        }
        FlashImage image{bundle_dir / "firmware" / path_from_utf8(request.firmware) / "main.hex"};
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
        // Points at the text inside the request instead of copying it, so the request must outlive
        // the returned image.
        return FlashImage{{}, &*request.hex};
    }
    return std::nullopt;
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    // Byte for byte as sent: no line-ending translation on Windows.
    std::ofstream file(path, std::ios::binary);
    file << text;
    // Closed before the test because buffered bytes may reach the disk only now, and a full disk
    // would show only then. A file that could not be opened fails the same test.
    file.close();
    if (!file) {
        log_debug("cannot write " + utf8_of(path));
        throw FlashError("cannot write the image to a temporary file");
    }
}

// Picks the speed, then runs avrdude on the checked image. A frontend's
// image exists only during this call, whichever way it ends; `image_path`
// tells where avrdude was told to read it.
ProcessResult run_avrdude_on(const FlashRequest& request, const std::optional<FlashImage>& image,
                             const std::string& port, const AvrdudeLimits& limits,
                             const StopSignal& cancel, ProgressReporter& progress,
                             std::string& image_path) {
    // Comes before the test for a missing image, so a request with both an unknown programmer and
    // an unknown mode is answered with the programmer.
    const std::string speed = upload_speed(request.programmer);
    const auto run = [&](const std::filesystem::path& path) {
        // Set before avrdude starts, so write_image has the exact spelling avrdude was given when
        // it replaces the path in an error line.
        image_path = avrdude_file_argument(path);
        return run_avrdude(
            avrdude_arguments(port, speed, image_path), limits, &cancel,
            [&progress](std::string_view chunk) { progress.on_error_output(chunk); });
    };
    if (!image) {
        throw FlashError("unknown execution mode: " +
                         request.execution_mode.value_or("(not a string)"));
    }
    // A null text marks a bundled image, which avrdude reads where it is installed.
    if (!image->text) return run(image->bundled_path);
    // Lives until the return value below has been made, that is, until avrdude has ended; removed
    // sooner, the image would be gone before avrdude could read it.
    const TempDir dir;
    const std::filesystem::path path = dir.path() / temp_image_name;
    write_text_file(path, *image->text);
    return run(path);
}

}  // namespace

std::optional<FlashImage> checked_image(const FlashRequest& request,
                                        const std::filesystem::path& bundle_dir) {
    try {
        return find_image(request, bundle_dir);
    } catch (const FlashError& e) {
        throw FlashRefused(e.what());
    }
}

std::optional<std::string> write_image(const FlashRequest& request,
                                       const std::optional<FlashImage>& image,
                                       const std::string& port, const AvrdudeLimits& limits,
                                       const StopSignal& cancel, FrontendLink& frontend) {
    ProgressReporter progress(frontend);
    ProcessResult result;
    std::string image_path;
    // FlashError has no handler of its own: it reaches the std::exception one at the end, which
    // returns its message as the reason. The std::system_error handler also covers steps before
    // avrdude starts, such as making the temporary directory, so running out of descriptors there
    // gets the same advice.
    try {
        result = run_avrdude_on(request, image, port, limits, cancel, progress, image_path);
    } catch (const ProcessCancelled&) {
        log_warning("Flashing stopped: the agent is stopping");
        return "the agent is stopping";
    } catch (const ProcessTimeout& e) {
        log_error(std::string("Flashing device timed out: ") + e.what());
        return timeout_reason(e, limits);
    } catch (const ProcessStartError& e) {
        log_debug(e.what());
        if (is_out_of_descriptors(e.code())) return out_of_descriptors_reason(e.what());
        return std::string("avrdude is missing or cannot be started (") + e.what() + ")";
    } catch (const std::system_error& e) {
        log_debug(e.what());
        if (is_out_of_descriptors(e.code())) return out_of_descriptors_reason(e.what());
        return std::string(e.what());
    } catch (const std::exception& e) {
        log_debug(e.what());
        return std::string(e.what());
    }

    // Converted before the log and the reason are made, since both work on this text. The progress
    // parser has already seen the raw bytes, in which it looks only for plain ASCII marks.
    result.err = avrdude_output_text(result.err);
    if (log_enabled(LogLevel::debug)) log_avrdude_output(result.err);
    if (result.exit_status != 0) {
        log_error(flash_failure_record(result.err));
        return avrdude_failure_reason(result.err, result.exit_status, image_path);
    }
    log_debug("Flashing device success.");
    return std::nullopt;
}

}  // namespace quorvane

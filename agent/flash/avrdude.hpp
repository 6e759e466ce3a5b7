#pragma once

// avrdude: its command line, running it with the limits a flash needs, and
// what its error output means.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "process.hpp"

namespace quorvane {

// A bootloader that has not answered by then never will: avrdude must start
// writing within this time, and is ended when its progress bar then stands
// still this long. A full image at the slow speed takes longer than this to
// write, so time spent making progress does not count.
inline constexpr std::chrono::milliseconds AVRDUDE_TIMEOUT{6000};
// The last guard, for a flash that goes on and on.
inline constexpr std::chrono::milliseconds AVRDUDE_CEILING{120000};

// The limits a run of avrdude keeps; tests shorten them.
struct AvrdudeLimits {
    std::chrono::milliseconds first_progress{AVRDUDE_TIMEOUT};  // to start writing
    std::chrono::milliseconds stall{AVRDUDE_TIMEOUT};           // progress standing still
    std::chrono::milliseconds ceiling{AVRDUDE_CEILING};
};

// Runs avrdude with `args`; throws ProcessTimeout when one of `limits`
// passes, ProcessStartError when it cannot be started and ProcessCancelled
// when `cancel` is raised. `on_error_output` sees its error output as it
// comes (where its progress bars are).
ProcessResult run_avrdude(const std::vector<std::string>& args, const AvrdudeLimits& limits = {},
                          const StopSignal* cancel = nullptr,
                          std::function<void(std::string_view)> on_error_output = {});

// Why avrdude failed, as a short sentence for the user, from its error
// output (for frontends that ask for reasons). The image's path, which for
// an image sent by the frontend is a temporary file the user never saw,
// reads "the image".
std::string avrdude_failure_reason(std::string_view avrdude_stderr, int exit_status,
                                   std::string_view image_path = {});

std::vector<std::string> avrdude_arguments(const std::string& port, const std::string& speed,
                                           const std::string& image);

// The error record for a non-zero avrdude exit: each line of its trimmed
// error output on a line of its own, indented by a tab.
LogLines flash_failure_record(std::string_view avrdude_stderr);

// Platform parts.
// Why avrdude, ended by signal `signal`, did not finish: killed, or crashed.
std::string avrdude_ended_by_signal(int signal);
// Where avrdude is: a path, or a bare name looked up on the search path.
std::string avrdude_location();
// Arguments this system's avrdude needs before the others, if any.
std::vector<std::string> avrdude_setup_arguments();
// The file's name as avrdude, a program of narrow text, can open it, with
// "/" between the parts (it goes inside the -U text).
std::string avrdude_file_argument(const std::filesystem::path& file);
// A new directory that only the current user can read, named as
// temp_dirs.hpp says; the caller removes it.
std::filesystem::path make_private_temp_dir();

// avrdude's output as UTF-8 text, whatever its system writes it in.
std::string avrdude_output_text(std::string_view output);

// Logs avrdude's output at debug level, one record per line, so none of it
// can pass for a record of ours.
void log_avrdude_output(std::string_view output);

}  // namespace quorvane

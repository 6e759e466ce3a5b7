/*
 * Builds avrdude's command line, runs it under time limits and puts its error output into words.
 * The arguments from avrdude_arguments go to run_avrdude, which sets this system's setup arguments
 * before them and hands the limits and the stop signal to run_process. After a failure the
 * captured error text serves twice: flash_failure_record keeps it line by line for the log, and
 * avrdude_failure_reason boils it down to one sentence for the user.
 */
#include "avrdude.hpp"

#include "board_profile.hpp"
#include "logging.hpp"
#include "text_lines.hpp"

namespace quorvane {

namespace {

constexpr std::string_view IMAGE_WORDS = "the image";

}  // namespace

// One record per line of avrdude's output, so none of it can pass for a
// record of ours.
void log_avrdude_output(std::string_view output) {
    for (const std::string_view line : split_lines(output)) {
        if (!line.empty()) log_debug("[AVRDUDE] " + std::string(line));
    }
}

// -V leaves out the read-back check after writing, -D the chip erase before it, and ":i" at the
// end of the -U text names the format as Intel HEX.
std::vector<std::string> avrdude_arguments(const std::string& port, const std::string& speed,
                                           const std::string& image) {
    return {"-v",
            "-V",
            "-p",
            std::string(BOARD.chip),
            "-c",
            std::string(BOARD.programmer),
            "-P",
            port,
            "-b",
            speed,
            "-D",
            "-U",
            "flash:w:" + image + ":i"};
}

ProcessResult run_avrdude(const std::vector<std::string>& args, const AvrdudeLimits& limits,
                          const StopSignal* cancel,
                          std::function<void(std::string_view)> on_error_output) {
    RunOptions options;
    options.cancel = cancel;
    // Calling an empty std::function throws, so the output hook is set only when there is a
    // callback to pass the chunks to.
    if (on_error_output) {
        options.on_output = [on_error_output = std::move(on_error_output)](OutputStream stream,
                                                                           std::string_view chunk) {
            if (stream == OutputStream::err) on_error_output(chunk);
        };
    }
    options.timeout = limits.ceiling;
    options.first_output_within = limits.first_progress;
    options.silence_at_most = limits.stall;
    // Its progress bar grows by "#"; its complaints about a board that does
    // not answer are no progress.
    options.counts_as_progress = [](std::string_view chunk) {
        return chunk.find('#') != std::string_view::npos;
    };
    std::vector<std::string> all = avrdude_setup_arguments();
    all.insert(all.end(), args.begin(), args.end());
    return run_process(avrdude_location(), all, options);
}

LogLines flash_failure_record(std::string_view avrdude_stderr) {
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    const auto first = avrdude_stderr.find_first_not_of(BLANKS);
    // Blank text is handled apart because substr(npos) would throw. Otherwise a last non-blank
    // character surely exists: " ab\n" gives first 1 and last 2, so two characters are kept.
    const std::string_view text =
        first == std::string_view::npos
            ? std::string_view{}
            : avrdude_stderr.substr(first, avrdude_stderr.find_last_not_of(BLANKS) - first + 1);
    LogLines record{"Flashing device fail: ", {}};
    for (const std::string_view line : split_lines(text)) record.more.emplace_back(line);
    if (record.more.empty()) record.more.emplace_back();
    return record;
}

// A negative exit status is a signal number negated: -11 stands for signal 11. After that the
// first matching test decides, so a complaint about the image wins over one about the board, and
// the last line printed is used only when none of the known words turns up.
std::string avrdude_failure_reason(std::string_view avrdude_stderr, int exit_status,
                                   std::string_view image_path) {
    // Whatever it printed last was cut short: how it ended is the reason.
    if (exit_status < 0) return avrdude_ended_by_signal(-exit_status);
    const auto without_prefix = [image_path](std::string_view line) {
        for (const std::string_view prefix : {"avrdude error: ", "avrdude: "}) {
            if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
        }
        std::string text(line);
        // An empty path would be found at each position, and the loop below would insert words
        // without end.
        if (image_path.empty()) return text;
        // The search goes on behind the inserted words, so a path such as "image" is not found
        // again inside "the image".
        for (auto at = text.find(image_path); at != std::string::npos;
             at = text.find(image_path, at + IMAGE_WORDS.size())) {
            text.replace(at, image_path.size(), IMAGE_WORDS);
        }
        return text;
    };
    const auto lines = split_lines(avrdude_stderr);
    // The earliest line holding one of the words wins, whatever the order of the words. An empty
    // result means no match to the tests below.
    const auto first_with = [&](std::initializer_list<std::string_view> words) -> std::string {
        for (const std::string_view line : lines) {
            for (const std::string_view word : words) {
                if (line.find(word) != std::string_view::npos) return without_prefix(line);
            }
        }
        return {};
    };
    if (const auto line = first_with({"record", "Intel Hex", "ihex"}); !line.empty()) {
        return "the image is not valid Intel HEX (" + line + ")";
    }
    if (!first_with({"not in sync", "not responding", "getsync"}).empty()) {
        return "the board does not answer (check the cable and the port, press reset, then try "
               "again)";
    }
    if (const auto line =
            first_with({"open programmer", "set attributes", "can't open", "ser_open"});
        !line.empty()) {
        return "the board's port could not be opened (" + line + ")";
    }
    std::string last;
    for (const std::string_view line : lines) {
        if (line.find_first_not_of(" \t\r") != std::string_view::npos &&
            line.find("Thank you") == std::string_view::npos) {
            last = without_prefix(line);
        }
    }
    if (!last.empty()) return "avrdude failed: " + last;
    return "avrdude failed with exit status " + std::to_string(exit_status);
}

}  // namespace quorvane

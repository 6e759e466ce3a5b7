#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_gui {

// How the agent process ended, as the system reports it.
struct AgentExit {
    enum class Kind { exited, killed };
    Kind kind = Kind::exited;
    // The exit status (any value a Windows exit code can take), or the
    // number of the signal that killed it.
    long long code = 0;
    // The system's name of that signal ("Killed"); may be empty.
    std::string signal_name;
};

// The line of the agent's error output that says why it ended: the first
// line of its own fatal report, the one before its closing line (the last
// such report, should there be several). Nothing else the agent printed is
// taken, however it reads: a record quotes what frontends and tools say,
// and none of that may pass for the agent's last word. Surrounding white
// space is trimmed; nothing when there is no such report or its line is
// blank.
std::optional<std::string> error_line(std::string_view text);

// Why the agent ended, in words, for when it said nothing itself:
// "Quorvane Agent exited with status 3",
// "Quorvane Agent was killed by signal 9 (Killed)".
std::string describe_exit(const AgentExit& exit);

// What the agent on `port` said when it could not listen because the port
// is taken, by who holds the port: another agent of our user, a program of
// another account (named by `owner`), or anything else.
enum class PortHolder { nobody, agent, other_program, other_user };
std::string port_taken_text(PortHolder holder, int port, const std::string& owner = {});

// What to show once the agent has ended: its error line, or else the way it
// ended. `error_output` is nothing when the output could not be collected.
// Nothing when neither is known.
std::optional<std::string> agent_end_text(const std::optional<std::string>& error_output,
                                          const std::optional<AgentExit>& exit);

// How the agent's end is taken: the reason to show, and whether it ended
// unexpectedly (killed, crashed, or gone without saying why, even with
// status 0, which it gives only when asked to end) rather than on an error
// it reported, which starting it again would only repeat, or whose output
// could not be read). A killed agent's last words are not why it ended.
struct EndJudgement {
    std::string reason;  // empty when nothing is known
    bool unexpected = false;
};
EndJudgement judge_end(const std::optional<std::string>& error_output,
                       const std::optional<AgentExit>& exit);

// The window's size factor for Tk's scaling (pixels per point): 1 at 96 dpi
// and below, then in steps of a quarter, as desktops offer their scaling
// (a screen that says 101 or 118 dpi means no or 1.25 times).
double window_scale(double pixels_per_point);

// The longest tail of `text` that `fits`, behind an ellipsis (U+2026), so
// that the end of a long error, which says what went wrong, stays visible.
// `text` itself when it fits. It is cut only between UTF-8 characters, and
// rather after a space than inside a word when a space is near. `fits` is
// expected to hold for every tail of one that fits.
std::string keep_end_that_fits(const std::string& text,
                               const std::function<bool(const std::string&)>& fits);

// Child output and system error texts are arbitrary bytes; Tk expects UTF-8.
// Ill-formed sequences become U+FFFD as everywhere else (one for each maximal
// ill-formed subsequence), and so do NUL bytes, which Tk's widgets take as the
// end of their text, so that nothing the agent prints can upset the window.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace quorvane_gui

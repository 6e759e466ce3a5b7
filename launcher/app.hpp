#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "subprocess_controller.hpp"

struct Tcl_Interp;
struct Tcl_TimerToken_;

namespace quorvane_gui {

// The launcher window: a fixed-size Tk top-level that starts the agent shortly
// after it opens, shows its status every 400 ms and ends it when closed.
// Everything runs on the Tk event loop; the controller's short waits freeze
// the window while they last.
class App {
  public:
    // Throws std::runtime_error when Tk cannot start or the window icon
    // cannot be loaded.
    App(std::string exe_path, std::string host, int port, std::filesystem::path data_dir);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop until the window is destroyed.
    void run();

    void start_agent();

    // Tk callbacks, public only so that the C trampolines can reach them.
    void _heartbeat();
    void _on_close();

  private:
    void _build_ui();
    void _load_image();
    void _set_status();
    void _set_error();
    void _show_error_end(const std::string& text);

    // Runs one Tcl command built word by word (so paths and texts are never
    // parsed as script) and returns its result. Throws on error.
    std::string tcl(std::initializer_list<std::string_view> words);

    Tcl_Interp* interp_ = nullptr;
    std::filesystem::path data_dir_;
    Tcl_TimerToken_* start_timer_ = nullptr;
    Tcl_TimerToken_* heartbeat_timer_ = nullptr;

    SubprocessController agent_proc_ctl;
    std::string host;
    int port;
    std::optional<std::string> tk_img;
    bool _closing = false;

    // Tk path names and the canvas item of the widgets the timers update.
    static constexpr const char* img_label = ".c.img";
    static constexpr const char* status_canvas = ".c.row.dot";
    static constexpr const char* status_var = "::quorvane_status";
    static constexpr const char* error_details = ".c.err";
    std::string status_dot;

    // What the window shows now, so that an unchanged heartbeat touches no widget.
    std::pair<std::string, std::string> shown_status_{"Stopped", "#f44336"};
    std::string shown_error_;
};

}  // namespace quorvane_gui

#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "subprocess_controller.hpp"

struct Tcl_Interp;
struct Tcl_TimerToken_;

namespace quorvane_gui {

class Tray;

// The launcher window: a fixed-size Tk top-level (its size follows the
// display's scaling) that starts the agent shortly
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

    // Shows the window iconified when it first appears.
    void minimize();
    // Brings the window to the front: deiconified, raised and focused as far
    // as the desktop allows (another start of the launcher asks for it).
    void show();

    // The agent's process, to set up before the first start.
    SubprocessController& controller() { return agent_proc_ctl_; }
    // The log the window names and reports from; may be none.
    void use_log_file(std::shared_ptr<LogFile> log) { log_ = std::move(log); }
    // The notification area and desktop notifications; may be none. It
    // must outlive the window's event loop.
    void use_tray(Tray* tray) { tray_ = tray; }

    // Runs the event loop until the window is destroyed.
    void run();

    void start_agent();

    // Tk callbacks, public only so that the C trampolines can reach them.
    void heartbeat();
    void on_close();
    void start_again();
    void open_status_page();
    void open_console();
    void open_log_folder();
    void copy_report();

  private:
    void build_ui();
    void load_image();
    void set_status();
    void set_error();
    void show_error_end(const std::string& text, int window_height);
    void build_menu();
    // The window made `height` pixels tall where it stands now.
    void resize(int height);
    void open(const std::string& target);
    // Tells the desktop of each notice that needs the user, once as it comes.
    void notify_changes();
    // `pixels` at 96 dpi scaled to this display, as a number and as Tk
    // takes it.
    int scaled(int pixels) const;
    std::string px(int pixels) const;
    // The window's size for a height in this display's pixels.
    std::string geometry(int height) const;

    // Runs one Tcl command built word by word (so paths and texts are never
    // parsed as script) and returns its result. Throws on error.
    std::string tcl(std::initializer_list<std::string_view> words);

    Tcl_Interp* interp_ = nullptr;
    std::string agent_exe_;
    std::filesystem::path data_dir_;
    Tcl_TimerToken_* start_timer_ = nullptr;
    Tcl_TimerToken_* heartbeat_timer_ = nullptr;

    SubprocessController agent_proc_ctl_;
    std::string host_;
    int port_;
    std::optional<std::string> tk_img_;
    bool closing_ = false;
    double scale_ = 1.0;

    // Tk path names and the canvas item of the widgets the timers update.
    static constexpr const char* IMG_LABEL = ".c.img";
    static constexpr const char* STATUS_CANVAS = ".c.row.dot";
    static constexpr const char* STATUS_VAR = "::quorvane_status";
    static constexpr const char* ERROR_DETAILS = ".c.err";
    static constexpr const char* START_AGAIN = ".c.again";
    std::string status_dot_;

    // What the window shows now, so that an unchanged heartbeat touches no widget.
    std::pair<std::string, std::string> shown_status_{"Stopped", "#f44336"};
    std::string shown_error_;
    bool again_shown_ = false;
    std::shared_ptr<LogFile> log_;
    Tray* tray_ = nullptr;
    std::set<std::pair<std::string, std::string>> notified_;
};

}  // namespace quorvane_gui

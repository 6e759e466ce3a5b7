#include "app.hpp"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "display.hpp"
#include "log_file.hpp"
#include "logging.hpp"
#include "path_text.hpp"
#include "platform.hpp"
#include "termination.hpp"
#include "text.hpp"
#include "tray.hpp"

namespace quorvane_gui {

using quorvane::log_debug;
using quorvane::log_error;

namespace {

constexpr int START_DELAY_MS = 200;
constexpr int HEARTBEAT_MS = 400;
// Sizes in pixels at 96 dpi; px() scales them to the display.
constexpr int WIDTH = 400;
constexpr int HEIGHT_NORMAL = 200;
constexpr int HEIGHT_WITH_ERROR = 300;
constexpr int HEIGHT_MOST = 460;
constexpr const char* ON_CLOSE_COMMAND = "::quorvane_on_close";

// Tcl calls back into C; no exception may cross that boundary.
template <void (App::*Method)()>
void call_app(App* app, const char* what) {
    try {
        (app->*Method)();
    } catch (const std::exception& e) {
        log_error(std::string(what) + ": " + e.what());
    }
}

void on_start_timer(ClientData data) {
    call_app<&App::start_agent>(static_cast<App*>(data), "start_agent");
}

void on_heartbeat_timer(ClientData data) {
    call_app<&App::heartbeat>(static_cast<App*>(data), "heartbeat");
}

template <void (App::*Method)()>
int app_command(ClientData data, Tcl_Interp*, int, Tcl_Obj* const*) {
    call_app<Method>(static_cast<App*>(data), "window command");
    return TCL_OK;
}

App* running_app = nullptr;

}  // namespace

std::string App::tcl(std::initializer_list<std::string_view> words) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (std::string_view word : words) {
        Tcl_Obj* obj = Tcl_NewStringObj(word.data(), static_cast<int>(word.size()));
        Tcl_IncrRefCount(obj);
        objv.push_back(obj);
    }
    const int rc =
        Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* obj : objv) Tcl_DecrRefCount(obj);
    std::string result = Tcl_GetStringResult(interp_);
    if (rc != TCL_OK) throw std::runtime_error(result);
    return result;
}

App::App(std::string exe_path, std::string host, int port, std::filesystem::path data_dir)
    : interp_(Tcl_CreateInterp()),
      agent_exe_(exe_path),
      data_dir_(std::move(data_dir)),
      agent_proc_ctl_(std::move(exe_path), host, port),
      host_(std::move(host)),
      port_(port) {
    // Tk names the application, and from that its window class ("Quorvane"),
    // after argv0; an empty argv keeps Tk from reading options of its own.
    Tcl_SetVar2(interp_, "argv0", nullptr, "quorvane", TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp_, "argv", nullptr, "", TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp_, "argc", nullptr, "0", TCL_GLOBAL_ONLY);
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        const std::string reason = Tcl_GetStringResult(interp_);
        Tcl_DeleteInterp(interp_);
        throw std::runtime_error("cannot start Tk: " + reason);
    }

    try {
        // Fonts are in points and follow the display's scaling by themselves;
        // the pixel sizes of the layout must follow it too, or a screen at
        // 144 or 192 dpi cuts off what they hold.
        scale_ = window_scale(std::stod(tcl({"tk", "scaling"})));
        log_debug("Window scale: " + std::to_string(scale_));
        tcl({"wm", "title", ".", "Quorvane"});
        const std::string icon_path = quorvane::utf8_of(data_dir_ / "assets" / "quorvane.png");
        try {
            const std::string icon = tcl({"image", "create", "photo", "-file", icon_path});
            // Without -default: the icon belongs to this window only.
            tcl({"wm", "iconphoto", ".", icon});
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot load the window icon " + icon_path + ": " + e.what());
        }
        tcl({"wm", "geometry", ".", geometry(scaled(HEIGHT_NORMAL))});
        tcl({"wm", "resizable", ".", "0", "0"});

        build_ui();
    } catch (...) {
        Tcl_DeleteInterp(interp_);
        throw;
    }
    start_timer_ = Tcl_CreateTimerHandler(START_DELAY_MS, on_start_timer, this);
    heartbeat_timer_ = Tcl_CreateTimerHandler(HEARTBEAT_MS, on_heartbeat_timer, this);
}

App::~App() {
    Tcl_DeleteTimerHandler(start_timer_);
    Tcl_DeleteTimerHandler(heartbeat_timer_);
    Tcl_DeleteInterp(interp_);
}

// With an icon in the notification area the window waits there, out of
// the task bar; without one it is minimised.
void App::minimize() {
    if (tray_ && tray_->shown()) {
        tcl({"wm", "withdraw", "."});
    } else {
        tcl({"wm", "iconify", "."});
    }
}

void App::show() {
    if (closing_) return;
    tcl({"wm", "deiconify", "."});
    tcl({"raise", "."});
    // Desktops that keep focus from a window that did not ask for it mark
    // it as wanting attention instead.
    tcl({"focus", "-force", "."});
}

void App::run() {
    // As a click on the close button would: the agent does not outlive us.
    watch_termination_requests([this] { call_app<&App::on_close>(this, "on_close"); });
    // Without a display the window is gone for good; the agent goes with it.
    running_app = this;
    on_display_lost([] { running_app->agent_proc_ctl_.stop(); });
    Tk_MainLoop();
    // The window can also vanish without a close request (destroyed from
    // elsewhere); the agent must not outlive it either way.
    if (!closing_) agent_proc_ctl_.stop();
}

void App::build_ui() {
    tcl({"frame", ".c", "-padx", px(12), "-pady", px(12)});
    tcl({"pack", ".c", "-fill", "both", "-expand", "1"});

    tcl({"label", IMG_LABEL, "-text", "Agent", "-font", "Ubuntu 14 bold"});
    tcl({"pack", IMG_LABEL, "-pady", px(0) + " " + px(12)});
    load_image();

    tcl({"label", ".c.port", "-text", "Porta: " + std::to_string(port_), "-font", "Ubuntu 12"});
    tcl({"pack", ".c.port", "-pady", px(0) + " " + px(6)});

    tcl({"frame", ".c.row"});
    tcl({"pack", ".c.row", "-pady", px(6)});
    tcl({"canvas", STATUS_CANVAS, "-width", px(14), "-height", px(14), "-highlightthickness", "0",
         "-borderwidth", "0"});
    tcl({"grid", STATUS_CANVAS, "-row", "0", "-column", "0", "-padx", px(0) + " " + px(8)});
    status_dot_ = tcl({STATUS_CANVAS, "create", "oval", px(1), px(1), px(13), px(13), "-fill",
                       "#f44336", "-outline", ""});
    tcl({"set", STATUS_VAR, "Stopped"});
    tcl({"label", ".c.row.status", "-textvariable", STATUS_VAR, "-font", "Ubuntu 12 bold"});
    tcl({"grid", ".c.row.status", "-row", "0", "-column", "1", "-sticky", "w"});

    tcl({"label", ERROR_DETAILS, "-text", "", "-wraplength", px(380), "-font", "Ubuntu 12 bold"});
    tcl({"pack", ERROR_DETAILS, "-fill", "x", "-expand", "1"});

    // Beside the status while the agent is stopped; placed, so that it
    // changes nothing of the layout around it.
    Tcl_CreateObjCommand(interp_, "::quorvane_start_again", app_command<&App::start_again>, this,
                         nullptr);
    tcl({"button",
         START_AGAIN,
         "-text",
         "Start again",
         "-font",
         "Ubuntu 10 bold",
         "-background",
         "#1e88e5",
         "-foreground",
         "#ffffff",
         "-activebackground",
         "#1565c0",
         "-activeforeground",
         "#ffffff",
         "-borderwidth",
         "0",
         "-highlightthickness",
         "0",
         "-padx",
         px(8),
         "-pady",
         px(2),
         "-command",
         "::quorvane_start_again"});
    build_menu();

    Tcl_CreateObjCommand(interp_, ON_CLOSE_COMMAND, app_command<&App::on_close>, this, nullptr);
    tcl({"wm", "protocol", ".", "WM_DELETE_WINDOW", ON_CLOSE_COMMAND});
}

// The less frequent actions, behind a button in the corner that takes no
// room from what the window shows.
void App::build_menu() {
    const std::pair<const char*, int (*)(ClientData, Tcl_Interp*, int, Tcl_Obj* const*)>
        commands[] = {
            {"::quorvane_open_status", app_command<&App::open_status_page>},
            {"::quorvane_open_console", app_command<&App::open_console>},
            {"::quorvane_open_log_folder", app_command<&App::open_log_folder>},
            {"::quorvane_copy_report", app_command<&App::copy_report>},
        };
    for (const auto& [name, proc] : commands) {
        Tcl_CreateObjCommand(interp_, name, proc, this, nullptr);
    }
    tcl({"menubutton", ".c.more", "-text", "\xE2\x8B\xAF", "-font", "Ubuntu 12 bold", "-menu",
         ".c.more.m", "-relief", "flat", "-borderwidth", "0", "-highlightthickness", "0"});
    tcl({"menu", ".c.more.m", "-tearoff", "0"});
    tcl({".c.more.m", "add", "command", "-label", "Open status page", "-command",
         "::quorvane_open_status"});
    tcl({".c.more.m", "add", "command", "-label", "Open console", "-command",
         "::quorvane_open_console"});
    tcl({".c.more.m", "add", "separator"});
    tcl({".c.more.m", "add", "command", "-label", "Open log folder", "-command",
         "::quorvane_open_log_folder"});
    tcl({".c.more.m", "add", "command", "-label", "Copy report", "-command",
         "::quorvane_copy_report"});
    tcl({"place", ".c.more", "-relx", "1", "-x", px(4), "-y", "-" + px(8), "-anchor", "ne"});
}

void App::load_image() {
    const std::string path = quorvane::utf8_of(data_dir_ / "assets" / "quorvane_agent.png");
    try {
        tk_img_ = tcl({"image", "create", "photo", "-file", path});
        // Scaled in quarter steps, as the window is: zoomed by four times
        // the scale, then shrunk by four.
        const int quarters = static_cast<int>(std::lround(scale_ * 4));
        if (quarters != 4) {
            const std::string zoomed = tcl({"image", "create", "photo"});
            tcl({zoomed, "copy", *tk_img_, "-zoom", std::to_string(quarters)});
            const std::string scaled_img = tcl({"image", "create", "photo"});
            tcl({scaled_img, "copy", zoomed, "-subsample", "4"});
            tcl({"image", "delete", zoomed, *tk_img_});
            tk_img_ = scaled_img;
        }
        tcl({IMG_LABEL, "configure", "-image", *tk_img_, "-text", ""});
    } catch (const std::exception& e) {
        tk_img_.reset();
        tcl({IMG_LABEL, "configure", "-text",
             std::string("(erro ao carregar imagem: ") + e.what() + ")", "-foreground", "#a00"});
    }
}

void App::start_agent() {
    start_timer_ = nullptr;
    const bool started = agent_proc_ctl_.start();
    set_status();
    if (!started) {
        log_error("Erro ao iniciar agente: " + agent_proc_ctl_.last_error().value_or(""));
    }
}

void App::heartbeat() {
    heartbeat_timer_ = nullptr;
    agent_proc_ctl_.tick();
    set_status();
    set_error();
    notify_changes();
    if (!closing_) {
        heartbeat_timer_ = Tcl_CreateTimerHandler(HEARTBEAT_MS, on_heartbeat_timer, this);
    }
}

// The heartbeat redraws nothing that has not changed: every change costs X
// traffic, and the answers to it wake the window again.
void App::set_status() {
    const bool again = agent_proc_ctl_.state() == AgentState::stopped && !closing_;
    if (again != again_shown_) {
        if (again) {
            tcl({"place", START_AGAIN, "-in", ".c.row", "-relx", "1", "-x", px(12), "-rely", "0.5",
                 "-anchor", "w"});
        } else {
            tcl({"place", "forget", START_AGAIN});
        }
        again_shown_ = again;
    }
    const auto status = agent_proc_ctl_.status_text_color();
    if (status == shown_status_) return;
    tcl({"set", STATUS_VAR, status.first});
    tcl({STATUS_CANVAS, "itemconfigure", status_dot_, "-fill", status.second});
    shown_status_ = status;
}

// Below the status: why the agent ended, or else what the running agent
// asks of the user. An error gets the taller window; notices, which the user
// must read whole to act on them, get what they need up to a limit.
void App::set_error() {
    const auto& error = agent_proc_ctl_.last_error();
    std::string text = error ? *error : std::string();
    const bool notices = text.empty();
    if (notices && !agent_proc_ctl_.restart_note().empty()) {
        text = "Started again after: " + agent_proc_ctl_.restart_note();
    }
    for (const std::string& notice :
         notices ? agent_proc_ctl_.notices() : std::vector<std::string>{}) {
        text += (text.empty() ? "" : "\n") + notice;
    }
    if (shown_error_ == text) return;
    shown_error_ = text;
    if (text.empty()) {
        resize(scaled(HEIGHT_NORMAL));
        tcl({ERROR_DETAILS, "configure", "-text", ""});
    } else {
        int height = scaled(HEIGHT_WITH_ERROR);
        if (notices) {
            tcl({ERROR_DETAILS, "configure", "-text", text});
            tcl({"update", "idletasks"});
            height = std::clamp(std::stoi(tcl({"winfo", "reqheight", ".c"})), height,
                                scaled(HEIGHT_MOST));
        }
        resize(height);
        show_error_end(text, height);
    }
    tcl({"update", "idletasks"});
}

int App::scaled(int pixels) const {
    return static_cast<int>(std::lround(pixels * scale_));
}

std::string App::px(int pixels) const {
    return std::to_string(scaled(pixels));
}

std::string App::geometry(int height) const {
    return px(WIDTH) + "x" + std::to_string(height);
}

// A size alone lets some window managers place the window anew, in a
// corner of the screen: the place it has is given with it.
void App::resize(int height) {
    std::string where;
    if (tcl({"winfo", "ismapped", "."}) == "1") {
        const std::string now = tcl({"wm", "geometry", "."});
        const auto at = now.find_first_of("+-");
        if (at != std::string::npos) where = now.substr(at);
    }
    tcl({"wm", "geometry", ".", geometry(height) + where});
}

// A long error wraps; one too long even for that keeps its end, which says
// what went wrong, and loses its start.
void App::show_error_end(const std::string& text, int window_height) {
    // What the widgets above the error take stays the same whatever it says.
    tcl({ERROR_DETAILS, "configure", "-text", ""});
    tcl({"update", "idletasks"});
    const int above = std::stoi(tcl({"winfo", "reqheight", ".c"})) -
                      std::stoi(tcl({"winfo", "reqheight", ERROR_DETAILS}));
    const int room = window_height - above;
    const auto fits = [&](const std::string& candidate) {
        tcl({ERROR_DETAILS, "configure", "-text", candidate});
        return std::stoi(tcl({"winfo", "reqheight", ERROR_DETAILS})) <= room;
    };
    const std::string shown = keep_end_that_fits(text, fits);
    tcl({ERROR_DETAILS, "configure", "-text", shown});
    log_debug("Error shown: " + shown);
}

void App::on_close() {
    if (closing_) return;  // a second request while the first is under way
    closing_ = true;
    agent_proc_ctl_.stop();
    tcl({"destroy", "."});
}

}  // namespace quorvane_gui

// quorvane: the local board agent. Serves one frontend over a loopback
// WebSocket and links it to the board on USB serial.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "agent_reports.hpp"
#include "board_link.hpp"
#include "console_files.hpp"
#include "data_dir_search.hpp"
#include "environment.hpp"
#include "executable_path.hpp"
#include "frontend_hub.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "origin_policy.hpp"
#include "peer_user.hpp"
#include "platform.hpp"
#include "port_list_cache.hpp"
#include "request_handlers.hpp"
#include "request_loop.hpp"
#include "server.hpp"
#include "status_snapshot.hpp"
#include "temp_dirs.hpp"

using namespace quorvane;

namespace {

void log_thread_count() {
    if (log_enabled(LogLevel::debug)) {
        log_debug("Active threads: " + std::to_string(active_thread_count()));
    }
}

// The launcher shows the second-to-last line of our error output: the
// description of what ended us.
// The directory holding the agent's data files (firmware/): the share
// directory beside the executable's bin directory in the build tree and the
// Debian package; the Windows installer may keep it beside the executable.
std::filesystem::path find_bundle_dir() {
    const auto exe = executable_path();
    std::error_code ec;
    if (exe.empty()) return std::filesystem::current_path(ec);
    return find_data_dir(exe, {"../share/quorvane", "share/quorvane", ""}, "firmware");
}

// Asked to end, we normally take a few milliseconds. Asked by a launcher
// that has died, nobody kills us if the orderly way hangs: this does.
constexpr auto STOP_LIMIT = std::chrono::seconds(5);

void end_anyway_after(std::chrono::seconds limit) {
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        write_stderr("Quorvane Agent did not stop in time; ending it now.\n");
        std::_Exit(1);
    }).detach();
}

// The launcher shows the line before the closing one as the reason: what it
// quotes (a host name, a system message) is escaped to stay on that line.
int fatal(std::string_view kind, std::string_view what, int status = 1) {
    write_stderr(std::string(kind) + ": " + escape_log_text(what) + "\n" +
                 std::string(FATAL_CLOSING_LINE) + "\n");
    return status;
}

struct Settings {
    std::string FRONTEND_WEBSOCKET_HOST = "localhost";
    std::string FRONTEND_WEBSOCKET_PORT = "8765";
    std::filesystem::path bundle_dir;
    // Web origins allowed besides the machine's own pages, and who allowed
    // them (the status page tells).
    std::vector<AllowedOrigin> allowed_origins;
    // Every local account may connect, not only the agent's own.
    bool allow_other_users = false;
};

// From the build, the environment (how a launcher-started agent gets them)
// and the command line.
std::vector<AllowedOrigin> allowed_origins(const std::vector<std::string>& from_command_line) {
    std::vector<AllowedOrigin> origins;
    for (auto& origin : built_in_allowed_origins()) {
        origins.push_back({std::move(origin), "the build"});
    }
    if (const auto list = environment_variable(allowed_origins_variable)) {
        for (auto& origin : split_origin_list(*list)) {
            origins.push_back({std::move(origin), allowed_origins_variable});
        }
    }
    for (const auto& origin : from_command_line) {
        if (!origin.empty()) origins.push_back({origin, "--allow-origin"});
    }
    return origins;
}

// A user may ask to serve the network (--host 0.0.0.0); say what that means.
void warn_if_beyond_loopback(const Server& server) {
    std::string beyond;
    for (const auto& endpoint : server.endpoints()) {
        if (endpoint.address().is_loopback()) continue;
        const std::string address = endpoint.address().to_string();
        beyond += (beyond.empty() ? "" : ", ") +
                  (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
                  std::to_string(endpoint.port());
    }
    if (beyond.empty()) return;
    log_warning("Listening beyond this machine (" + beyond +
                "): every machine on that network can reach the board, and only the Host and "
                "Origin checks guard it");
}

int serve(const Settings& settings) {
    // The io_context outlives everything that may hold a connection.
    boost::asio::io_context io(1);
    FrontendHub frontends;
    BoardLink board(frontends, list_serial_ports);
    RequestHandlers handlers(board, frontends, settings.bundle_dir);
    RequestLoop requests(frontends, board, handlers);
    PortListCache ports(list_serial_ports);
    std::vector<std::string> origins;
    for (const auto& allowed : settings.allowed_origins) origins.push_back(allowed.origin);
    OriginPolicy policy(std::move(origins), settings.FRONTEND_WEBSOCKET_HOST);
    for (const auto& ignored : policy.ignored_origins()) {
        log_warning("Ignoring the allowed origin " + ignored +
                    ": an origin is scheme://host[:port], as a browser sends it");
    }
    Server server(io, requests, settings.FRONTEND_WEBSOCKET_HOST, settings.FRONTEND_WEBSOCKET_PORT,
                  std::move(policy), PeerUserCheck(!settings.allow_other_users),
                  status_page_source(frontends, board, ports, settings.allowed_origins),
                  console_files(settings.bundle_dir));

    // Ending on request stops the board reader and frees the port first,
    // ends avrdude and removes its image.
    bool stopping = false;
    const auto stop = [&] {
        if (std::exchange(stopping, true)) return;
        log_info("Quorvane Agent stopping");
        end_anyway_after(STOP_LIMIT);
        // Whatever the request thread waits for ends now, not after it.
        board.interrupt();
        server.close();
        // Frontends are told in a close frame that the agent goes away,
        // which they can tell from a crash; a request cut short is not
        // answered as if the board had failed.
        requests.stop([&server, &io] {
            server.close_connections(CloseCode::going_away, std::string(AGENT_STOPPING_REASON),
                                     [&io] { io.stop(); });
        });
    };
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    add_hangup(signals);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    const StopRequestWatch stop_requests(io, stop);

    requests.start();
    log_thread_count();
    // Port 0 asks the system for one: say which.
    const std::string port =
        settings.FRONTEND_WEBSOCKET_PORT.find_first_not_of('0') == std::string::npos
            ? std::to_string(server.port())
            : settings.FRONTEND_WEBSOCKET_PORT;
    warn_if_beyond_loopback(server);
    log_info("Quorvane Agent started on " + settings.FRONTEND_WEBSOCKET_HOST + ":" + port);
    io.run();
    requests.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    ignore_broken_pipe_signal();
    const auto parsed =
        parse_command_line(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& options = std::get<AgentOptions>(parsed);

    Settings settings;
    settings.bundle_dir = find_bundle_dir();
    if (options.host) settings.FRONTEND_WEBSOCKET_HOST = *options.host;
    if (options.port) settings.FRONTEND_WEBSOCKET_PORT = *options.port;
    settings.allowed_origins = allowed_origins(options.allowed_origins);
    // The environment's way is for a launcher-started agent, whose options
    // are the launcher's to give.
    settings.allow_other_users =
        options.allow_other_users ||
        environment_variable(allow_other_users_variable).value_or("") == "1";
    set_log_threshold(options.debug ? LogLevel::debug : LogLevel::info);
    log_thread_count();
    log_user_warnings(settings.allow_other_users);
    // A flash of an agent that was killed outright left its image behind.
    std::error_code no_temp;
    if (const auto temp = std::filesystem::temp_directory_path(no_temp); !no_temp) {
        remove_leftover_temp_dirs(temp);
    }

    try {
        return serve(settings);
    } catch (const ListenError& e) {
        return fatal("ListenError", e.what(), e.address_in_use() ? EXIT_STATUS_ADDRESS_IN_USE : 1);
    }
} catch (const std::exception& e) {
    // Anything before serving, too: the launcher shows this line.
    return fatal("Error", e.what());
}

#include "port_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <vector>

#include "agent_reports.hpp"
#include "socket_owner.hpp"
#include "text_lines.hpp"

namespace quorvane_gui {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Enough for any header we care about; a program that sends more is no agent.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;

// The agent serves "localhost" on both loopback addresses, whatever the
// resolver says; any other host on what it resolves to.
std::vector<tcp::endpoint> endpoints(const std::string& host, int port) {
    const auto number = static_cast<unsigned short>(port);
    if (host == "localhost") {
        return {tcp::endpoint(asio::ip::address_v4::loopback(), number),
                tcp::endpoint(asio::ip::address_v6::loopback(), number)};
    }
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    std::vector<tcp::endpoint> found;
    for (const auto& entry : resolver.resolve(host, std::to_string(port), ec)) {
        found.push_back(entry.endpoint());
    }
    return found;
}

struct Answer {
    bool connected = false;
    // No answer at all within the time: something holds the port but does
    // not take connections (its queue is full), or drops them.
    bool timed_out = false;
    std::string head;
};

// Connects and, when `ask` is set, sends HEAD / and reads the answer's
// header, all within `timeout`.
Answer ask(const tcp::endpoint& endpoint, const std::string& host, bool ask_page,
           std::chrono::milliseconds timeout) {
    Answer answer;
    const std::string request = "HEAD / HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(endpoint.port()) + "\r\nConnection: close\r\n\r\n";
    asio::io_context io;
    tcp::socket socket(io);
    bool connect_done = false;
    socket.async_connect(endpoint, [&](const boost::system::error_code& connect_ec) {
        connect_done = true;
        if (connect_ec) return;
        answer.connected = true;
        if (!ask_page) return;
        asio::async_write(
            socket, asio::buffer(request), [&](const boost::system::error_code& ec, std::size_t) {
                if (ec) return;
                asio::async_read_until(socket, asio::dynamic_buffer(answer.head, MAX_HEAD_BYTES),
                                       "\r\n\r\n",
                                       [](const boost::system::error_code&, std::size_t) {});
            });
    });
    io.run_for(timeout);
    answer.timed_out = !connect_done;
    return answer;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_agent_answer(std::string_view head) {
    if (!head.starts_with("HTTP/")) return false;
    for (std::string_view line : quorvane::split_lines(head)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (lowercase(trim(line.substr(0, colon))) == "server" &&
            trim(line.substr(colon + 1)) == quorvane::AGENT_SERVER_NAME) {
            return true;
        }
    }
    return false;
}

namespace {

bool all_loopback(const std::vector<tcp::endpoint>& found) {
    for (const auto& endpoint : found) {
        if (!endpoint.address().is_loopback()) return false;
    }
    return !found.empty();
}

// The listeners on a loopback port, by owner: none when the system could
// not say (or the host is no loopback), else whether one listens and, if one
// belongs to another account, which.
struct Listening {
    bool anyone = false;
    std::optional<quorvane::Account> stranger;
};

std::optional<Listening> listening(const std::vector<tcp::endpoint>& found, int port) {
    if (!all_loopback(found)) return std::nullopt;
    const auto listeners = quorvane::SocketOwners().listeners(static_cast<unsigned short>(port));
    if (!listeners.ok) return std::nullopt;
    Listening seen;
    const quorvane::Account self = quorvane::current_account();
    for (const auto& owner : listeners.owners) {
        seen.anyone = true;
        // An owner that cannot be told is no proof of our own.
        if (!owner) {
            if (!seen.stranger) seen.stranger = quorvane::Account{};
        } else if (!(*owner == self) && (!seen.stranger || seen.stranger->id.empty())) {
            seen.stranger = owner;
        }
    }
    return seen;
}

}  // namespace

PortLook who_holds_port(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const auto found = endpoints(host, port);
    if (const auto seen = listening(found, port); seen && seen->stranger) {
        const auto& account = *seen->stranger;
        return {PortHolder::other_user, account.id.empty()
                                            ? std::string("unknown")
                                            : (account.name.empty() ? account.id : account.name)};
    }
    PortLook look;
    for (const auto& endpoint : found) {
        const Answer answer = ask(endpoint, host, true, timeout);
        if (is_agent_answer(answer.head)) return {PortHolder::agent, {}};
        if (answer.connected || answer.timed_out) look.holder = PortHolder::other_program;
    }
    return look;
}

bool anyone_listens(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const auto found = endpoints(host, port);
    if (const auto seen = listening(found, port)) return seen->anyone;
    for (const auto& endpoint : found) {
        const Answer answer = ask(endpoint, host, false, timeout);
        if (answer.connected || answer.timed_out) return true;
    }
    return false;
}

}  // namespace quorvane_gui

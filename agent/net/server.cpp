#include "server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

#include "admission.hpp"
#include "http_session.hpp"
#include "listen_options.hpp"
#include "logging.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// How long to wait before accepting again when descriptors ran out.
constexpr auto accept_retry = std::chrono::milliseconds(100);
// Descriptors count as plentiful again after this long without running out:
// until then a flood is one episode in the log, not one per socket.
constexpr auto starved_quiet = std::chrono::seconds(1);

bool out_of_resources(const beast::error_code& ec) {
    // Asio's own codes, compared without going through error conditions.
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == beast::error_code(ENFILE, asio::error::get_system_category());
}

std::string describe(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string text = address.to_string();
    return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(endpoint.port());
}

}  // namespace

// One address listened on: its acceptor, and what it does when accepting
// runs out of descriptors.
class Server::Listener {
  public:
    explicit Listener(asio::io_context& io) : acceptor_(io), retry_timer_(io) {}

    tcp::acceptor& acceptor() { return acceptor_; }
    const tcp::acceptor& acceptor() const { return acceptor_; }

    void start(std::shared_ptr<HttpService> service) {
        service_ = std::move(service);
        accept();
    }

    void close() {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_timer_.cancel();
    }

  private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
            if (out_of_resources(ec)) return accept_later(ec);
            if (!ec) {
                if (starved_ && std::chrono::steady_clock::now() - last_starved_ > starved_quiet) {
                    starved_ = false;
                    log_info("Accepting connections again");
                }
                // Board lines are small messages sent one at a time: never
                // hold one back waiting for the peer to acknowledge the
                // previous one.
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                start_http_session(std::move(socket), service_);
            }
            accept();
        });
    }

    // Accepting failed for want of descriptors or memory: try again shortly
    // instead of spinning on the failing call.
    void accept_later(const beast::error_code& ec) {
        last_starved_ = std::chrono::steady_clock::now();
        Admission& admission = *service_->admission;
        if (!starved_) {
            starved_ = true;
            log_warning("Cannot accept connections: " + ec.message() + " (" +
                        std::to_string(admission.pending()) + " waiting to be answered, " +
                        std::to_string(admission.open()) +
                        " open); new ones wait until descriptors free up");
        }
        // A socket that has sent nothing yet is the one to give up for a new
        // one, which may be a real frontend; with none such, wait.
        if (admission.evict_oldest_pending()) return accept();
        retry_timer_.expires_after(accept_retry);
        retry_timer_.async_wait([this](const beast::error_code& wait_ec) {
            if (wait_ec || !acceptor_.is_open()) return;
            accept();
        });
    }

    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    std::shared_ptr<HttpService> service_;
    // Accepting lacks descriptors, last seen then.
    bool starved_ = false;
    std::chrono::steady_clock::time_point last_starved_;
};

Server::Server(asio::io_context& io, ConnectionEvents& events, const std::string& host,
               const std::string& port, OriginPolicy policy, PeerUserCheck peer_users,
               PageSource page, std::vector<ServedFile> files)
    : io_(io),
      service_(std::make_shared<HttpService>(
          HttpService{HttpGate(std::move(policy)), std::move(peer_users),
                      std::make_shared<Admission>(MAX_PENDING_CONNECTIONS, MAX_OPEN_CONNECTIONS),
                      events, nullptr, std::move(files)})) {
    // The resolver takes a number beyond 65535 modulo 65536: we would listen
    // on another port than the one asked for.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
        throw ListenError("cannot resolve " + host + ":" + port + ": port number out of range");
    }
    tcp::resolver resolver(io);
    beast::error_code ec;
    const auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) {
        throw ListenError("cannot resolve " + host + ":" + port + ": " + ec.message());
    }
    std::vector<tcp::endpoint> wanted;
    for (const auto& entry : results) wanted.push_back(entry.endpoint());
    // Browsers try "localhost" as ::1 or as 127.0.0.1, whatever the hosts
    // file says: serve both loopback addresses.
    if (host == "localhost" && !wanted.empty()) {
        const auto port_number = wanted.front().port();
        wanted = {tcp::endpoint(asio::ip::address_v4::loopback(), port_number),
                  tcp::endpoint(asio::ip::address_v6::loopback(), port_number)};
    }
    // Port 0: the system picks one for the first address; the others take
    // the same, which may already be taken there, so try a few times.
    const bool any_port = !wanted.empty() && wanted.front().port() == 0;
    for (int attempt = 0;; ++attempt) {
        try {
            listen_on(io, wanted);
            break;
        } catch (const ListenError&) {
            if (!any_port || attempt == 4) throw;
            listeners_.clear();
        }
    }
    service_->gate.allow_own_pages(Server::port());
    if (page) {
        std::vector<std::string> listening;
        for (const auto& endpoint : endpoints()) listening.push_back(describe(endpoint));
        service_->page = std::make_shared<const PageSource>(
            [listening = std::move(listening), source = std::move(page)](const ServerFacts& facts) {
                ServerFacts all = facts;
                all.listening = listening;
                return source(all);
            });
    }
    for (auto& listener : listeners_) listener->start(service_);
}

void Server::listen_on(asio::io_context& io, std::vector<tcp::endpoint> wanted) {
    beast::error_code ec;
    std::string last_error;
    for (tcp::endpoint endpoint : wanted) {
        if (endpoint.port() == 0 && !listeners_.empty()) endpoint.port(port());
        auto listener = std::make_unique<Listener>(io);
        tcp::acceptor& acceptor = listener->acceptor();
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec) set_listen_options(acceptor, ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec == boost::system::errc::address_not_available ||
            ec == asio::error::address_family_not_supported) {
            // A machine without IPv6 (or IPv4) still serves on the other.
            last_error = "could not listen on " + describe(endpoint) + ": " + ec.message();
            continue;
        }
        if (ec) {
            throw ListenError("could not listen on " + describe(endpoint) + ": " + ec.message(),
                              ec == asio::error::address_in_use);
        }
        listeners_.push_back(std::move(listener));
    }
    if (listeners_.empty()) {
        throw ListenError(last_error.empty() ? "no address to listen on" : last_error);
    }
}

unsigned short Server::port() const {
    beast::error_code ec;
    return listeners_.empty() ? 0 : listeners_.front()->acceptor().local_endpoint(ec).port();
}

Server::~Server() {
    try {
        close();
    } catch (const std::exception& e) {
        // An acceptor that cannot be closed is closed with the process.
        log_error(std::string("Closing the listeners failed: ") + e.what());
    }
}

void Server::close() {
    for (auto& listener : listeners_) listener->close();
}

void Server::close_connections(CloseCode code, std::string reason, std::function<void()> done) {
    asio::post(io_, [service = service_, code, reason = std::move(reason),
                     done = std::move(done)]() mutable {
        service->sessions->close_all(code, reason, std::move(done));
    });
}

std::vector<tcp::endpoint> Server::endpoints() const {
    std::vector<tcp::endpoint> out;
    for (const auto& listener : listeners_) {
        beast::error_code ec;
        const auto endpoint = listener->acceptor().local_endpoint(ec);
        if (!ec) out.push_back(endpoint);
    }
    return out;
}

}  // namespace quorvane

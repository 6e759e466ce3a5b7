// The server in process, with a frontend that stops reading: what the
// request thread sees of a connection's backlog.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

#include "server.hpp"
#include "wait.hpp"

using namespace quorvane;
using quorvane::testing::eventually;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

class OpenedConnections : public ConnectionEvents {
  public:
    void on_open(std::shared_ptr<Connection> connection) override {
        std::lock_guard lock(mutex_);
        latest_ = std::move(connection);
    }
    void on_message(std::shared_ptr<Connection>, std::string) override {}
    void on_close(std::shared_ptr<Connection>) override {}

    std::shared_ptr<Connection> latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<Connection> latest_;
};

// A server on its own io thread.
class ServerConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.emplace(io_, events_, "127.0.0.1", "0", OriginPolicy({}, "127.0.0.1"),
                        PeerUserCheck(false), PageSource{});
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        asio::post(io_, [this] { server_->close(); });
        io_.stop();
        thread_.join();
    }

    // A frontend that completes its handshake and then reads nothing,
    // with a small receive buffer so that the agent's messages pile up.
    std::shared_ptr<Connection> connect_frontend_that_reads_nothing() {
        asio::ip::tcp::socket socket(client_io_);
        socket.open(asio::ip::tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect({asio::ip::address_v4::loopback(), server_->port()});
        client_.emplace(std::move(socket));
        client_->handshake("127.0.0.1:" + std::to_string(server_->port()), "/");
        std::shared_ptr<Connection> connection;
        EXPECT_TRUE(eventually([&] { return (connection = events_.latest()) != nullptr; }));
        return connection;
    }

    asio::io_context io_{1};
    OpenedConnections events_;
    std::optional<Server> server_;
    std::thread thread_;
    asio::io_context client_io_;
    std::optional<beast::websocket::stream<asio::ip::tcp::socket>> client_;
};

// Messages dropped with their connection no longer count as waiting, or the
// board reader would keep pacing itself by a frontend long gone.
TEST_F(ServerConnection, AnEndingConnectionGivesBackItsBacklog) {
    const std::string message(1024 * 1024, 'x');
    const struct {
        const char* name;
        std::size_t messages;  // sent while the frontend reads nothing
        bool agent_closes;     // else the backlog's own cap ends it
    } cases[] = {
        {"closed by the agent", 6, true},
        {"dropped for reading nothing", MAX_QUEUED_BYTES / message.size() + 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto connection = connect_frontend_that_reads_nothing();
        ASSERT_TRUE(connection);
        for (std::size_t i = 0; i < c.messages; ++i) connection->send(message);
        if (c.agent_closes) {
            ASSERT_TRUE(eventually([&] { return connection->stalled(); }));
            EXPECT_GT(connection->backlog(), message.size());
            connection->fail(CloseCode::policy_error, "test over");
        }
        EXPECT_TRUE(eventually([&] { return !connection->is_open(); }));
        EXPECT_TRUE(eventually([&] { return connection->backlog() == 0; }))
            << connection->backlog() << " bytes still counted";
        client_.reset();
    }
}

}  // namespace

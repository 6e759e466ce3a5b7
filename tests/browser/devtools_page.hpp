#pragma once

// One page of a headless Chromium, driven through the browser's DevTools
// protocol as a user would drive it: scripts run in the page set fields and
// click buttons, and a file is chosen in a file input.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvane::testing {

// The port of the DevTools endpoint a Chromium started with
// --remote-debugging-port=0 announced on its error output, once it did.
std::optional<int> devtools_port(const std::string& browser_log);

class DevtoolsPage {
  public:
    // Attaches to the browser's page whose URL starts with `url`; throws
    // when there is none.
    DevtoolsPage(int devtools_port, const std::string& url);

    // Runs `expression` in the page, waiting for it when it is a promise;
    // its value. Throws when it throws.
    nlohmann::json evaluate(const std::string& expression);
    // Chooses `path` in the file input that `selector` finds.
    void choose_file(const std::string& selector, const std::string& path);

  private:
    nlohmann::json call(const std::string& method, nlohmann::json params);

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    int next_id_ = 1;
};

}  // namespace quorvane::testing

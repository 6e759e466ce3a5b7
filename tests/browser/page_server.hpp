#pragma once

// The test's side of a browser session: a small HTTP server on loopback that
// serves the test page and records what the page reports, in order.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

struct PageReport {
    std::string kind;  // "received", "step", "closed" or "error"
    std::string text;
};

class PageServer {
  public:
    // Serves each page at its path ("/session.html"), whatever the query, as
    // HTML or, ending in ".js", as JavaScript;
    // takes reports as POSTs to /report.
    explicit PageServer(std::map<std::string, std::string> pages);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return port_; }
    std::vector<PageReport> reports() const;
    // Waits until the page has reported `kind` with `text`; false on time-out.
    bool await_report(const std::string& kind, const std::string& text,
                      std::chrono::milliseconds timeout) const;
    // Forgets the reports so far, for the next page.
    void clear();
    // The reports as lines, for a failure message.
    std::string transcript() const;

  private:
    void accept();
    void record(const std::string& body);

    const std::map<std::string, std::string> pages_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_;
    mutable std::mutex mutex_;
    std::vector<PageReport> reports_;
    std::thread thread_;
};

}  // namespace quorvane::testing

#pragma once

#include <filesystem>
#include <string>

#include "avrdude.hpp"
#include "board_requests.hpp"
#include "requests.hpp"

namespace quorvane {

class BoardLink;
class Frontend;
class FrontendLink;

// Runs each request to completion on the request thread.
class RequestHandlers {
  public:
    RequestHandlers(BoardLink& board, FrontendLink& frontend, std::filesystem::path bundle_dir,
                    AvrdudeLimits avrdude_limits = {})
        : board_(board),
          frontend_(frontend),
          board_requests_(board),
          bundle_dir_(std::move(bundle_dir)),
          avrdude_limits_(avrdude_limits) {}

    // Parses one frontend message and runs its handler. Throws
    // MalformedMessage, MessageTooBig (or whatever the handler throws) when
    // the connection must be closed as failed.
    // `sender`: the connection it came on, which a features request changes
    // and is answered on (ignored without one).
    void handle_frontend_message(const std::string& text, Frontend* sender = nullptr);
    void handle(const Request& request, Frontend* sender = nullptr);

    BoardRequests& board_requests() { return board_requests_; }

  private:
    BoardLink& board_;
    FrontendLink& frontend_;
    BoardRequests board_requests_;
    std::filesystem::path bundle_dir_;
    AvrdudeLimits avrdude_limits_;
};

}  // namespace quorvane

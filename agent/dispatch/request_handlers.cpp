#include "request_handlers.hpp"

#include "board_link.hpp"
#include "flash_request.hpp"
#include "frontend_link.hpp"
#include "logging.hpp"
#include "messages.hpp"

namespace quorvane {

void RequestHandlers::handle_frontend_message(const std::string& text, Frontend* sender) {
    const Json message = parse_frontend_message(text);
    if (log_enabled(LogLevel::debug)) log_debug("[FRONTEND] " + log_excerpt(write_json(message)));
    const Request request = request_from_json(message);
    // The limit depends on the kind of request, so it can be checked only after parsing. It counts
    // the raw text, and a message of exactly the limit passes.
    if (const std::size_t limit = max_message_size_for(request); text.size() > limit) {
        const Json& type = message.at("type");
        throw MessageTooBig((type.is_string() ? type.get<std::string>() : std::string("message")) +
                            " message too big: " + std::to_string(text.size()) +
                            " bytes, at most " + std::to_string(limit));
    }
    handle(request, sender);
}

void RequestHandlers::handle(const Request& request, Frontend* sender) {
    struct Dispatch {
        RequestHandlers& self;
        Frontend* sender;
        void operator()(const OutputRequest& r) {
            self.board_requests_.handle_output_message(r.text);
        }
        void operator()(const CheckRequest& r) {
            self.board_requests_.check_arduino_connection(r.firmware, r.serial_port);
        }
        void operator()(const RunRequest& r) {
            self.board_requests_.handle_run_message(r.firmware);
        }
        void operator()(const FlashRequest& r) {
            handle_flash_message(r, self.board_, self.frontend_, self.bundle_dir_,
                                 self.avrdude_limits_);
        }
        void operator()(const FeaturesRequest& r) {
            if (!sender) return;
            for (const std::string& name : r.names) {
                if (const auto feature = feature_named(name)) sender->enable(*feature);
            }
            // The answer says which of them this agent has.
            const std::string answer = features_message(feature_names(sender->features()));
            if (log_enabled(LogLevel::debug)) log_debug("[AGENT] " + answer);
            sender->send(answer);
        }
        void operator()(const UnknownRequest& r) { log_debug("Unknown message type: " + r.type); }
    };
    std::visit(Dispatch{*this, sender}, request);
}

}  // namespace quorvane

#pragma once

// The example exchanges of a guide written in Markdown: fenced blocks whose
// info string is "exchange NAME", one step a line:
//
//   > JSON      the frontend sends JSON
//   < JSON      the frontend receives exactly JSON next
//   <? JSON     it may receive JSON here
//   <* JSON     it receives any number of messages like JSON here
//   < close CODE "REASON"
//               the agent closes the connection with CODE and REASON, and
//               nothing else arrives before
//   ~ ACTION    something outside the WebSocket happens (see Action)
//   # text      a comment
//
// A frontend name before the marker ("old>", "new<") tells frontends apart
// in an exchange with several; lines without one are the frontend that is
// connected and greeted before the exchange begins. In a received line and
// a close's reason, "..." stands for any text. An optional line ("<?",
// "<*") is followed by received lines of the same frontend, the last of
// them a "<" line, so that whatever arrives is weighed against what must
// come next.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct Step {
    enum Kind { send, receive, maybe, any_number, close, action };
    Kind kind = action;
    std::string frontend;  // empty: the frontend greeted before the exchange
    std::string text;      // the JSON, a close's reason, or the action's words
    int line = 0;          // in the document, for messages
    int code = 0;          // of a close
};

struct Exchange {
    std::string name;
    int line = 0;  // of the opening fence
    std::vector<Step> steps;
    std::vector<std::string> errors;  // lines that follow none of the forms
};

std::vector<Exchange> exchanges_in(std::string_view markdown);

// Whether `text` is `pattern`, where "..." in the pattern stands for any text.
bool matches(std::string_view pattern, std::string_view text);

}  // namespace quorvane::testing

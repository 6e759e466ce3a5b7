/*
 * Renders a status snapshot as one HTML page that needs no other resource to display.
 * render_status_page writes the head and the agent's own section, then hands the growing string to
 * one function per section, so the order of those calls is the order on the page. Each function
 * appends a whole section element and must close it on its early returns too. The snapshot's
 * strings pass through html_escape, directly, through code() or through log_message(), at the
 * point where they enter the markup.
 */
#include "status_page.hpp"

#include <algorithm>
#include <cstdio>

#include "origin_policy.hpp"
#include "utf8.hpp"

namespace quorvane {

namespace {

// Plain and readable without anything from outside: system fonts, no
// images, a layout that narrows on a small window.
constexpr std::string_view style = R"(
body { font: 15px/1.45 system-ui, sans-serif; margin: 0 auto; max-width: 60rem;
       padding: 1rem 1.25rem 2rem; color: #1d2430; background: #f6f7f9; }
h1 { font-size: 1.45rem; margin: 0.4rem 0 0.2rem; }
h1 small { font-weight: normal; color: #5b6472; font-size: 1rem; }
h2 { font-size: 1.05rem; margin: 0 0 0.5rem; }
section { background: #fff; border: 1px solid #dde1e7; border-radius: 6px;
          padding: 0.75rem 1rem; margin: 0.9rem 0; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.25rem 1.25rem; margin: 0; }
dt { color: #5b6472; }
dd { margin: 0; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.25rem 0.6rem 0.25rem 0; vertical-align: top;
         border-bottom: 1px solid #eceef2; }
th { color: #5b6472; font-weight: 600; white-space: nowrap; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
code, .log td { font-family: ui-monospace, monospace; font-size: 0.9em; }
.log td.message { white-space: pre-wrap; overflow-wrap: anywhere; }
.log summary { cursor: pointer; }
.yes { color: #17663a; font-weight: 600; }
.no, .muted { color: #5b6472; }
.WARNING { color: #8a5a00; font-weight: 600; }
.ERROR, .alert { color: #a8071a; font-weight: 600; }
ul { margin: 0.2rem 0; padding-left: 1.2rem; }
footer { color: #5b6472; font-size: 0.85rem; }
)";

// Pads to at least two digits: 7 gives "07", and 123 stays "123". snprintf cuts whatever would not
// fit in the buffer.
std::string two_digits(long value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02ld", value);
    return text;
}

// In UTC: the page must not depend on the machine's time zone settings.
std::string time_of_day(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, unlike a plain cast, rounds toward the past even before 1970, so the time since
    // midnight is never negative.
    const auto since_midnight = time - floor<days>(time);
    // Fractions are dropped, not rounded: 3.9 seconds past midnight shows as 00:00:03.
    const hh_mm_ss clock{floor<seconds>(since_midnight)};
    return two_digits(static_cast<long>(clock.hours().count())) + ":" +
           two_digits(static_cast<long>(clock.minutes().count())) + ":" +
           two_digits(static_cast<long>(clock.seconds().count()));
}

std::string date_and_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Taken from the same UTC day boundary as time_of_day, so date and time agree around midnight.
    // Month 3 and day 7 print as "03-07".
    const year_month_day date{floor<days>(time)};
    return std::to_string(static_cast<int>(date.year())) + "-" +
           two_digits(static_cast<unsigned>(date.month())) + "-" +
           two_digits(static_cast<unsigned>(date.day())) + " " + time_of_day(time) + " UTC";
}

// Takes raw text and escapes it itself. Text escaped beforehand would be escaped twice, and an
// ampersand would show as "&amp;" on the page.
std::string code(std::string_view text) {
    return "<code>" + html_escape(text) + "</code>";
}

void frontend_section(std::string& page, const std::optional<FrontendStatus>& frontend) {
    page += "<section><h2>Frontend</h2><dl><dt>Connected</dt>";
    if (!frontend) {
        page += "<dd class=\"no\">no</dd></dl></section>\n";
        return;
    }
    page += "<dd class=\"yes\">yes</dd><dt>Origin</dt><dd>";
    // A connected frontend may still have no origin, which is a different case from no frontend at
    // all.
    page += frontend->origin ? code(*frontend->origin)
                             : std::string("none <span class=\"muted\">(a native client)</span>");
    page += "</dd></dl></section>\n";
}

// Port and firmware are optional and independent of each other: an absent one gets a placeholder,
// so the rows stay the same in every state.
void board_section(std::string& page, const BoardStatus& board) {
    page += "<section><h2>Board</h2><dl><dt>State</dt><dd>" + html_escape(board.state);
    page += "</dd><dt>Port</dt><dd>";
    page += board.port ? code(*board.port) : std::string("<span class=\"no\">none chosen</span>");
    page += "</dd><dt>Port open</dt><dd>";
    page += board.port_open ? "<span class=\"yes\">yes</span>" : "<span class=\"no\">no</span>";
    page += "</dd><dt>Firmware</dt><dd>";
    page += board.firmware ? html_escape(*board.firmware)
                           : std::string("<span class=\"no\">not known</span>");
    page += "</dd></dl></section>\n";
}

// `listed` tells an unfinished first listing from a finished one that found nothing. Both come
// with an empty `ports`, but only the second may claim that the system has none.
void ports_section(std::string& page, const std::vector<PortStatus>& ports, bool listed) {
    page += "<section><h2>Serial ports</h2>\n";
    if (!listed) {
        page +=
            "<p class=\"no\">The ports are being listed; reload the page in a moment.</p>"
            "</section>\n";
        return;
    }
    if (ports.empty()) {
        page += "<p class=\"no\">The system lists no serial ports.</p></section>\n";
        return;
    }
    page +=
        "<table><tr><th>Port</th><th>Description</th><th>Maker</th><th>Score</th>"
        "<th>Offered by the scan</th></tr>\n";
    // Rows keep the order they arrive in; nothing is sorted here, and the note below the table
    // relies on the best candidate coming first.
    for (const auto& port : ports) {
        page += "<tr><td>" + code(port.device) + "</td><td>" + html_escape(port.description) +
                "</td><td>" + html_escape(port.maker) + "</td><td class=\"num\">" +
                std::to_string(port.score) + "</td><td>";
        // Zero counts as left out: a score of 1 shows "yes", while 0 and -5 show "no". This must
        // match the note below the table.
        page += port.score > 0 ? "<span class=\"yes\">yes</span>" : "<span class=\"no\">no</span>";
        page += "</td></tr>\n";
    }
    page +=
        "</table><p class=\"muted\">A scan tries them from the top; it leaves out those scoring "
        "0 or less.</p></section>\n";
}

// The first two entries are fixed text and appear even when `origins` is empty. The configured
// ones follow, each with the source that allowed it.
void origins_section(std::string& page, const std::vector<AllowedOrigin>& origins) {
    page +=
        "<section><h2>Allowed origins</h2><ul>"
        "<li>pages served from this machine: <code>http://</code> and <code>https://</code> on "
        "<code>localhost</code>, <code>127.0.0.1</code> or <code>[::1]</code>, any port</li>"
        "<li>native clients (no Origin)</li>\n";
    for (const auto& allowed : origins) {
        page += "<li>";
        // Only an entry that is exactly "*" gets the alert; any other text is shown as an ordinary
        // origin.
        page += allowed.origin == "*"
                    ? std::string(
                          "<span class=\"alert\">every origin</span> (<code>*</code>): any "
                          "page the user opens may use the board")
                    : code(allowed.origin);
        page += " <span class=\"muted\">from " + html_escape(allowed.source) + "</span></li>\n";
    }
    page += "</ul></section>\n";
}

void refused_section(std::string& page, const std::vector<RefusedRequest>& refused) {
    page += "<section><h2>Refused recently</h2>\n";
    if (refused.empty()) {
        page += "<p class=\"no\">Nothing was refused.</p></section>\n";
        return;
    }
    page += "<table><tr><th>Origin or host</th><th>Times</th><th>Last (UTC)</th></tr>\n";
    for (const auto& entry : refused) {
        page += "<tr><td>" + code(entry.what) + "</td><td class=\"num\">" +
                std::to_string(entry.count) + "</td><td>" + time_of_day(entry.last) +
                "</td></tr>\n";
    }
    // The variable's name comes from the same constant the agent reads its environment with, so
    // this advice cannot drift from the real name.
    page +=
        "</table><p class=\"muted\">A frontend of yours listed here needs its origin allowed: "
        "start the agent with <code>--allow-origin</code> and the origin, or add it to <code>" +
        std::string(allowed_origins_variable) + "</code>.</p></section>\n";
}

// A record with continuation lines (avrdude's output after a failed flash
// runs to twenty) is folded: its first line and its last two, where the
// cause is, with the whole of it a click away.
std::string log_message(std::string_view message) {
    // A newline counts as a continuation only when a tab follows it. A record with bare newlines
    // is returned whole, without folding.
    constexpr std::string_view CONTINUATION = "\n\t";
    const auto first_end = message.find(CONTINUATION);
    if (first_end == std::string_view::npos) return html_escape(message);
    std::vector<std::string_view> lines;
    // `at` is the position of a separator, and each round takes the text up to the next one. For
    // "a\n\tb\n\tc" it starts at 1, takes "b" from 3 to 4, then "c" from 6 to the end, where find
    // returns npos and ends the loop.
    for (std::size_t at = first_end; at != std::string_view::npos;) {
        const std::size_t start = at + CONTINUATION.size();
        at = message.find(CONTINUATION, start);
        const std::string_view line = message.substr(
            start, at == std::string_view::npos ? std::string_view::npos : at - start);
        // Blank lines are neither counted nor used for the tail, so the two lines shown have
        // content. They remain in the unfolded text.
        if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    }
    std::string summary = html_escape(message.substr(0, first_end));
    // With 20 lines, 2 are shown and the note says 18 more; with one or two, all are shown and
    // there is no note. Never more than the size, so the subtraction below cannot wrap around.
    const std::size_t shown = std::min<std::size_t>(lines.size(), 2);
    if (lines.size() > shown) {
        summary += " <span class=\"muted\">(" + std::to_string(lines.size() - shown) +
                   " more lines)</span>";
    }
    for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) {
        summary += "\n\t" + html_escape(lines[i]);
    }
    // The body starts at the first separator, because the summary, which stays visible when
    // unfolded, already holds the first line.
    return "<details><summary>" + summary + "</summary>" + html_escape(message.substr(first_end)) +
           "</details>";
}

void log_section(std::string& page, const std::vector<LogRecord>& log,
                 const std::string& log_file) {
    page += "<section><h2>Recent log <small class=\"muted\">(newest first)</small></h2>\n";
    // An empty path means that no log file is kept.
    if (log_file.empty()) {
        page +=
            "<p class=\"muted\">Only here: no log file is kept for an agent started by "
            "hand.</p>\n";
    } else {
        page += "<p>The whole log is kept in <code>" + html_escape(log_file) + "</code>.</p>\n";
    }
    if (log.empty()) {
        page += "<p class=\"no\">Nothing logged yet.</p></section>\n";
        return;
    }
    page += "<table class=\"log\"><tr><th>Time (UTC)</th><th>Level</th><th>Message</th></tr>\n";
    // Walked backwards: records are expected oldest first, while the heading promises the newest
    // first.
    for (auto record = log.rbegin(); record != log.rend(); ++record) {
        // The level's name is also its CSS class. The style sheet colours WARNING and ERROR; a
        // level without a rule there keeps the normal text colour.
        const std::string level(log_level_name(record->level));
        page += "<tr><td>" + time_of_day(record->time) + "</td><td class=\"" + level + "\">" +
                level + "</td><td class=\"message\">" + log_message(record->message) +
                "</td></tr>\n";
    }
    page += "</table></section>\n";
}

}  // namespace

// Makes any text fit for element content and for quoted attribute values. The input is made valid
// UTF-8 first, so the loop can go byte by byte: bytes of multi-byte characters are 0x80 or above,
// match no case and are copied unchanged.
std::string html_escape(std::string_view text) {
    const std::string valid = sanitize_utf8(text);
    std::string out;
    // Leaves an eighth of slack for the longer entities, 900 bytes for 800 of text; more than that
    // only costs a reallocation.
    out.reserve(valid.size() + valid.size() / 8);
    for (const char c : valid) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // Kept as they are: log_message builds on "\n\t", and the message cells are styled to
            // preserve white space.
            case '\t':
            case '\n':
                out += c;
                break;
            default:
                // The cast matters where char is signed: without it, bytes from 0x80 up would be
                // negative, compare below 0x20 and be replaced. A carriage return does end up here
                // and becomes U+FFFD.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += "\xEF\xBF\xBD";  // U+FFFD
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Works from the snapshot alone, so the page shows one moment, the one named in the footer.
std::string render_status_page(const StatusSnapshot& snapshot) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Quorvane Agent status</title><style>";
    // Inserted unescaped, as it must be inside a style element; it is a constant of this program,
    // not data.
    page += style;
    page += "</style></head>\n<body>\n<h1>Quorvane Agent <small>" + html_escape(snapshot.version) +
            "</small></h1>\n<p><a href=\"/console\">Test console</a>: check, run and flash the "
            "board from this browser.</p>\n";

    page += "<section><h2>Agent</h2><dl><dt>Version</dt><dd>" + html_escape(snapshot.version) +
            "</dd><dt>Listening on</dt><dd>";
    for (std::size_t i = 0; i < snapshot.listening.size(); ++i) {
        if (i > 0) page += ", ";
        page += code(snapshot.listening[i]);
    }
    if (snapshot.listening.empty()) page += "<span class=\"no\">nothing</span>";
    page += "</dd></dl></section>\n";

    frontend_section(page, snapshot.frontend);
    board_section(page, snapshot.board);
    ports_section(page, snapshot.ports, snapshot.ports_listed);
    origins_section(page, snapshot.allowed_origins);
    refused_section(page, snapshot.refused);
    log_section(page, snapshot.log, snapshot.log_file);

    page += "<footer>As of " + date_and_time(snapshot.taken_at) +
            ". Reload the page to see it again; it changes nothing.</footer>\n</body></html>\n";
    return page;
}

}  // namespace quorvane

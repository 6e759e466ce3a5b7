/*
 * Checks that the status page renders a snapshot of the agent correctly and lets no text from
 * outside act as markup, and that the console page gets its option lists filled in. The status
 * tests start from the same bare snapshot, change only the fields they are about, render it in
 * memory and search the resulting HTML for exact fragments, so no agent, board or browser is
 * needed. Because fragments include tags and class names, a change to the page's markup has to be
 * matched here. Further tests cover the text helpers behind the page, firmware wording and HTML
 * escaping, with tables of inputs and outputs.
 */
#include "status_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "console_files.hpp"
#include "files.hpp"
#include "status_snapshot.hpp"

using namespace quorvane;

namespace {

// Every tag the page itself writes. A value from outside that reached the
// page unescaped would add another (script, img, a, form, ...).
const std::set<std::string> page_tags = {
    "!DOCTYPE", "html",    "head", "meta", "title", "style",  "body",    "h1",      "h2",
    "small",    "section", "dl",   "dt",   "dd",    "code",   "span",    "table",   "tr",
    "th",       "td",      "p",    "ul",   "li",    "footer", "details", "summary", "a",
};

// The one link the page writes: to the test console. Any other came from outside.
const std::string console_link = "<a href=\"/console\">";

// Counts opening link tags. The character after "<a" must be a space or '>', so a longer tag name
// that starts with "a" is not counted, nor is "</a>", where a slash follows the '<'.
std::size_t links_in(const std::string& page) {
    std::size_t count = 0;
    for (auto at = page.find("<a"); at != std::string::npos; at = page.find("<a", at + 1)) {
        if (at + 2 < page.size() && (page[at + 2] == ' ' || page[at + 2] == '>')) ++count;
    }
    return count;
}

// Collects the name after each '<', up to a space, '>' or newline. A closing tag gives the same
// name as its opening one: both <dd class="no"> and </dd> give "dd". Text that was escaped holds
// no '<' and so adds nothing.
std::set<std::string> tags_in(const std::string& page) {
    std::set<std::string> tags;
    for (auto at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        std::size_t start = at + 1;
        if (start < page.size() && page[start] == '/') ++start;
        const auto end = page.find_first_of(" >\n", start);
        // With no delimiter left, end is npos and the length becomes huge; substr cuts it at the
        // end of the page, so an unfinished tag is still reported.
        tags.insert(page.substr(start, end - start));
    }
    return tags;
}

PortInfo port(std::string device, std::optional<std::string> description = {},
              std::optional<std::uint16_t> vid = {}) {
    PortInfo info;
    info.device = std::move(device);
    info.description = std::move(description);
    info.vid = vid;
    return info;
}

// The time is fixed at the clock's epoch, so the output does not depend on when the test runs. A
// test about times builds its records itself.
LogRecord record(LogLevel level, std::string message) {
    return {std::chrono::system_clock::time_point{}, level, std::move(message)};
}

// Sets only the version and the listening addresses. The first case below pins down what the page
// says for all the fields left at their defaults.
StatusSnapshot base() {
    StatusSnapshot snapshot;
    snapshot.version = "0.2.0";
    snapshot.listening = {"127.0.0.1:8765", "[::1]:8765"};
    return snapshot;
}

TEST(StatusPage, ShowsEachStateAndEscapesWhatComesFromOutside) {
    const std::string hostile = "<script>alert('x')</script>";
    const std::string hostile_escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;";
    const struct {
        const char* name;
        StatusSnapshot snapshot;
        // Fragments that must occur in the page, markup included, so a value is checked together
        // with its label and class.
        std::vector<std::string> present;
        // Fragments that must not occur: raw hostile text, or the wording of the opposite state.
        std::vector<std::string> absent;
    } cases[] = {
        {"nothing connected, nothing known",
         base(),
         {"0.2.0", "<code>127.0.0.1:8765</code>, <code>[::1]:8765</code>",
          "<dt>Connected</dt><dd class=\"no\">no</dd>", "none chosen", "not known",
          "The system lists no serial ports.", "Nothing logged yet.", "Nothing was refused.",
          "no log file is kept for an agent started by hand"},
         {"<dt>Origin</dt>", "every origin", "<code>null</code>", "The whole log is kept"}},
        {"ports still being listed, origins refused",
         [&] {
             auto s = base();
             // An empty port list has two meanings, told apart by this flag: still being listed,
             // or listed and none found. The page must not claim the second while the first holds.
             s.ports_listed = false;
             s.refused = {{"origin " + hostile, 3, s.taken_at}};
             return s;
         }(),
         {"The ports are being listed",
          "<td><code>origin " + hostile_escaped + "</code></td><td class=\"num\">3</td>"},
         {"The system lists no serial ports.", "Nothing was refused."}},
        {"a log file kept by the window, in a user's folder",
         [&] {
             auto s = base();
             // The two bytes of the accented letter must come through unchanged while the markup
             // after them is escaped.
             s.log_file = "/home/jo\xC3\xA3o/.local/state/quorvane/agent.log" + hostile;
             return s;
         }(),
         {"The whole log is kept in <code>/home/jo\xC3\xA3o/.local/state/quorvane/agent.log" +
          hostile_escaped + "</code>"},
         {hostile, "no log file is kept"}},
        {"a native frontend",
         [] {
             auto s = base();
             // A frontend without an origin still counts as connected; the page says "none"
             // instead of showing an empty value.
             s.frontend = FrontendStatus{};
             return s;
         }(),
         {"<dt>Connected</dt><dd class=\"yes\">yes</dd>", "<dt>Origin</dt><dd>none "},
         {}},
        {"a frontend from a page with a hostile origin",
         [&] {
             auto s = base();
             // The quote and bracket at the front would end an attribute or a tag if they were
             // copied raw into the page.
             s.frontend = FrontendStatus{"http://localhost:5173\"><b>" + hostile};
             return s;
         }(),
         {"<dt>Origin</dt><dd><code>http://localhost:5173&quot;&gt;&lt;b&gt;" + hostile_escaped +
          "</code>"},
         {hostile, "<b>"}},
        {"a board with its firmware read",
         [] {
             auto s = base();
             s.board = {"/dev/ttyACM0", true, describe_firmware(FirmwareVersion{1, 1, 0, 0}),
                        "READY"};
             return s;
         }(),
         {"<dt>State</dt><dd>READY</dd>", "<code>/dev/ttyACM0</code>",
          "<dt>Port open</dt><dd><span class=\"yes\">yes",
          "<dt>Firmware</dt><dd>1.1.0.0 (tm1638)</dd>"},
         {"none chosen", "not known"}},
        {"a board port chosen but closed, firmware unknown",
         [] {
             auto s = base();
             s.board = {"/dev/ttyUSB0", false, std::nullopt};
             return s;
         }(),
         {"<code>/dev/ttyUSB0</code>", "<dt>Port open</dt><dd><span class=\"no\">no",
          "<dt>Firmware</dt><dd><span class=\"no\">not known"},
         {}},
        {"hostile port names, descriptions and log messages",
         [&] {
             auto s = base();
             s.board.port = "/dev/" + hostile;
             // The ports go through the real scoring and conversion, so the hostile device name
             // and description take the same path as scanned ones.
             s.ports =
                 port_statuses(score_ports({port("/dev/ttyACM0", "Arduino & co", 0x2341),
                                            port("/dev/<img src=x onerror=alert(1)>", hostile)}));
             s.log = {record(LogLevel::warning, "Could not connect to Arduino on " + hostile)};
             return s;
         }(),
         {"<code>/dev/" + hostile_escaped + "</code>", "Arduino &amp; co",
          "<code>/dev/&lt;img src=x onerror=alert(1)&gt;</code>",
          "<td class=\"WARNING\">WARNING</td><td class=\"message\">Could not connect to Arduino "
          "on " +
              hostile_escaped},
         {hostile, "<img"}},
        {"every origin allowed, and some by name",
         [] {
             auto s = base();
             // A named origin is shown as it is, while "*" must appear in words and marked as an
             // alert. Both carry the setting they came from.
             s.allowed_origins = {{"https://boards.example.org", "--allow-origin"},
                                  {"*", "QUORVANE_ALLOWED_ORIGINS"}};
             return s;
         }(),
         {"<code>https://boards.example.org</code> <span class=\"muted\">from "
          "--allow-origin</span>",
          "<span class=\"alert\">every origin</span>", "from QUORVANE_ALLOWED_ORIGINS"},
         {}},
    };
    for (const auto& c : cases) {
        const std::string page = render_status_page(c.snapshot);
        // Searching backwards from position 0 can match only at position 0, so this asks whether
        // the page starts with the doctype.
        EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u) << c.name;
        for (const auto& tag : tags_in(page)) {
            EXPECT_TRUE(page_tags.count(tag)) << c.name << ": a <" << tag << "> tag";
        }
        // One link in total, together with the console link being present, means that the single
        // link is the console's.
        EXPECT_EQ(links_in(page), 1u) << c.name;
        EXPECT_NE(page.find(console_link), std::string::npos) << c.name;
        for (const auto& text : c.present) {
            EXPECT_NE(page.find(text), std::string::npos) << c.name << ": lacks " << text;
        }
        for (const auto& text : c.absent) {
            EXPECT_EQ(page.find(text), std::string::npos) << c.name << ": holds " << text;
        }
    }
}

TEST(StatusPage, PortsAppearInScanOrderWithScoresAndLogNewestFirst) {
    auto snapshot = base();
    // The plain port is passed in first but must come out second: the scores are 200 for the USB
    // port, 0 for the plain one and -120 for Bluetooth, and rows go from highest to lowest.
    snapshot.ports =
        port_statuses(score_ports({port("/dev/ttyS0"), port("/dev/ttyUSB0", "USB Serial", 0x1A86),
                                   port("/dev/rfcomm0", "Bluetooth")}));
    snapshot.log = {record(LogLevel::info, "first record"),
                    record(LogLevel::error, "second record")};
    const std::string page = render_status_page(snapshot);

    const auto usb = page.find("<code>/dev/ttyUSB0</code>");
    const auto s0 = page.find("<code>/dev/ttyS0</code>");
    const auto bluetooth = page.find("<code>/dev/rfcomm0</code>");
    // A missing fragment gives npos, the largest value, which could satisfy a less-than comparison
    // below; so each position is asserted first.
    ASSERT_NE(usb, std::string::npos);
    ASSERT_NE(s0, std::string::npos);
    ASSERT_NE(bluetooth, std::string::npos);
    EXPECT_LT(usb, s0);
    EXPECT_LT(s0, bluetooth);
    EXPECT_NE(page.find("<td class=\"num\">200</td><td><span class=\"yes\">yes"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"num\">0</td><td><span class=\"no\">no"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"num\">-120</td><td><span class=\"no\">no"), std::string::npos);

    const auto first = page.find("first record");
    const auto second = page.find("second record");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(second, first);
    EXPECT_NE(page.find("<td class=\"ERROR\">ERROR</td>"), std::string::npos);
}

// avrdude's output after a failed flash is one record of many lines, its
// cause near the end: the page shows the first line and the last two, and
// the rest folded away.
TEST(StatusPage, ARecordOfManyLinesIsFoldedAroundItsEnd) {
    std::string message = "Flashing device fail: ";
    for (int i = 1; i <= 18; ++i) message += "\n\tavrdude: line " + std::to_string(i);
    // Of the 22 lines, one holds only a tab. It is neither counted nor picked as one of the last
    // two: 21 lines less the three shown leaves the 18 the summary names.
    message += "\n\tavrdude: not in sync <resp=0x00>\n\t\n\tavrdude done.  Thank you.";
    auto snapshot = base();
    snapshot.log = {record(LogLevel::error, message), record(LogLevel::info, "one line")};
    const std::string page = render_status_page(snapshot);
    EXPECT_NE(page.find("<td class=\"message\"><details><summary>Flashing device fail:  "
                        "<span class=\"muted\">(18 more lines)</span>\n\tavrdude: not in sync "
                        "&lt;resp=0x00&gt;\n\tavrdude done.  Thank you.</summary>\n\tavrdude: "
                        "line 1\n\t"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<td class=\"message\">one line</td>"), std::string::npos);
    // Looks for a second fold after the first one closes. Whichever record is written first,
    // folding the short one as well would be caught.
    EXPECT_EQ(page.find("<details>", page.find("</details>")), std::string::npos);
}

TEST(StatusPage, TimesAreShownInUtc) {
    auto snapshot = base();
    // 2024-03-05 07:08:09 UTC
    const std::chrono::system_clock::time_point when{std::chrono::seconds(1709622489)};
    snapshot.taken_at = when;
    // Seventeen hours after 07:08:09 passes midnight, so the row must read 00:08:09; log rows give
    // the time of day alone.
    snapshot.log = {{when + std::chrono::hours(17), LogLevel::info, "later that day"}};
    const std::string page = render_status_page(snapshot);
    EXPECT_NE(page.find("As of 2024-03-05 07:08:09 UTC."), std::string::npos);
    EXPECT_NE(page.find("<tr><td>00:08:09</td>"), std::string::npos);
}

// An unknown firmware gives no text at all, leaving the wording to the page. A version with no
// known name is shown as bare numbers, and a plain string stands for firmware just written, not
// yet read back from the board.
TEST(StatusPage, FirmwareInWords) {
    const struct {
        KnownFirmware known;
        std::optional<std::string> text;
    } cases[] = {
        {std::monostate{}, std::nullopt},
        {FirmwareVersion{1, 1, 0, 0}, "1.1.0.0 (tm1638)"},
        {FirmwareVersion{2, 1, 0, 0}, "2.1.0.0 (bread)"},
        {FirmwareVersion{0, 255, 3, 10}, "0.255.3.10"},
        {std::string("bread"), "bread, just written (a run checks the board again)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_firmware(c.known), c.text);
}

// Text that is already escaped is escaped again, so it displays as it was written. Newline and tab
// stay, while other control bytes and bytes that are not valid UTF-8 each become the replacement
// character EF BF BD; the "(" after the broken C3 survives.
TEST(StatusPage, HtmlEscape) {
    const struct {
        // A std::string, so that the NUL case can pass its length of 8; built from a bare literal
        // it would end at "nul". The degree sign's literal is split before "C" because C is a hex
        // digit and would be read as part of the escape.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain /dev/ttyACM0", "plain /dev/ttyACM0"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
        {"&lt;", "&amp;lt;"},
        {"line\nnext\tcolumn", "line\nnext\tcolumn"},
        {"bell\x07 escape\x1b[31m del\x7f",
         "bell\xEF\xBF\xBD escape\xEF\xBF\xBD[31m del\xEF\xBF\xBD"},
        {std::string("nul\0here", 8), "nul\xEF\xBF\xBDhere"},
        {"25 \xC2\xB0"
         "C",
         "25 \xC2\xB0"
         "C"},
        {"broken \xC3( \xFF", "broken \xEF\xBF\xBD( \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// The console offers the firmware and bootloaders the agent knows, not a
// list of its own.
TEST(ConsolePage, OffersTheBoardsFirmwareAndBootloaders) {
    const quorvane::testing::TempDir data("quorvane-console-data");
    std::filesystem::create_directories(data / "console");
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before console_files reads it.
    std::ofstream(data / "console" / "console.html")
        << "<select id=\"firmware\"><!-- firmware options --></select>"
           "<select id=\"programmer\"><!-- programmer options --></select>";
    const auto files = console_files(data.path());
    ASSERT_EQ(files.size(), 1u);  // the other files are missing here
    // Each placeholder comment is replaced by its options and the markup around it stays as it
    // was.
    EXPECT_EQ(files[0].body,
              "<select id=\"firmware\"><option value=\"tm1638\">tm1638</option>"
              "<option value=\"bread\">bread</option></select>"
              "<select id=\"programmer\"><option value=\"v2\">v2 (115200 baud)</option>"
              "<option value=\"v1\">v1 (57600 baud)</option></select>");
}

}  // namespace

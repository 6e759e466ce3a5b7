/*
 * Turns a Markdown guide into exchanges that a test can replay, and compares received text with
 * the patterns in them. The document is walked once, line by line: a fence opens an exchange, each
 * line inside it becomes a step or an error, and the closing fence checks the optional lines
 * before the exchange is handed over. Errors are kept in the exchange and not thrown, so a caller
 * must look at them before it relies on the steps.
 */
#include "exchange.hpp"

#include <regex>

namespace quorvane::testing {

namespace {

// Views into `text`, which must outlive them. A final line end starts no further line, so "a\n"
// gives one line and empty text none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One line of an exchange; none with an error for a line of no known form.
std::optional<Step> step_of(std::string_view line, int number, std::string& error) {
    if (line.starts_with("~ ")) return Step{Step::action, {}, std::string(line.substr(2)), number};
    std::size_t at = 0;
    while (at < line.size() && is_name_char(line[at])) ++at;
    const std::string frontend(line.substr(0, at));
    const std::string_view rest = line.substr(at);
    const struct {
        std::string_view marker;
        Step::Kind kind;
    } markers[] = {
        {"<? ", Step::maybe}, {"<* ", Step::any_number}, {"< ", Step::receive}, {"> ", Step::send}};
    static const std::regex close_step(R"re(< close ([0-9]{4}) "(.*)")re");
    std::cmatch m;
    // Tried before the markers, since "< " would also take a close line as a message. A close
    // without exactly four digits and a quoted reason does fall through to them.
    if (std::regex_match(rest.begin(), rest.end(), m, close_step)) {
        return Step{Step::close, frontend, m[2].str(), number, std::stoi(m[1].str())};
    }
    for (const auto& marker : markers) {
        if (rest.starts_with(marker.marker)) {
            return Step{marker.kind, frontend, std::string(rest.substr(marker.marker.size())),
                        number};
        }
    }
    error = "line " + std::to_string(number) + ": no step: " + std::string(line);
    return std::nullopt;
}

// Optional lines must lead to a "<" line of the same frontend.
void check_optional_runs(Exchange& exchange) {
    const auto& steps = exchange.steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].kind != Step::maybe && steps[i].kind != Step::any_number) continue;
        std::size_t j = i + 1;
        // Passes over the whole run: for "<? A", "<* B", "< C", both optional lines are checked
        // against the third.
        while (j < steps.size() && steps[j].frontend == steps[i].frontend &&
               (steps[j].kind == Step::maybe || steps[j].kind == Step::any_number)) {
            ++j;
        }
        if (j == steps.size() || (steps[j].kind != Step::receive && steps[j].kind != Step::close) ||
            steps[j].frontend != steps[i].frontend) {
            exchange.errors.push_back("line " + std::to_string(steps[i].line) +
                                      ": an optional line must lead to a \"<\" line");
        }
    }
}

}  // namespace

std::vector<Exchange> exchanges_in(std::string_view markdown) {
    std::vector<Exchange> exchanges;
    std::optional<Exchange> open;
    int number = 0;
    for (const std::string_view line : lines_of(markdown)) {
        ++number;
        // Outside an exchange only an opening fence counts, so other code blocks are skipped with
        // their contents.
        if (!open) {
            if (line.starts_with("```exchange")) {
                open.emplace();
                open->line = number;
                std::string_view name = line.substr(11);
                while (name.starts_with(' ')) name.remove_prefix(1);
                open->name = std::string(name);
                if (open->name.empty()) open->errors.push_back("an exchange without a name");
            }
            continue;
        }
        if (line.starts_with("```")) {
            check_optional_runs(*open);
            exchanges.push_back(std::move(*open));
            open.reset();
        } else if (!line.empty() && !line.starts_with("#")) {
            std::string error;
            if (auto step = step_of(line, number, error)) {
                open->steps.push_back(std::move(*step));
            } else {
                open->errors.push_back(error);
            }
        }
    }
    if (open) {
        // Handed over all the same, so that a missing fence shows up as an error and not as a
        // missing exchange.
        open->errors.push_back("the exchange is not closed");
        exchanges.push_back(std::move(*open));
    }
    return exchanges;
}

// The text before the first "..." must start `text` and that after the last must end it.
bool matches(std::string_view pattern, std::string_view text) {
    constexpr std::string_view any = "...";
    const auto first = pattern.find(any);
    if (first == std::string_view::npos) return pattern == text;
    if (!text.starts_with(pattern.substr(0, first))) return false;
    text.remove_prefix(first);
    pattern.remove_prefix(first + any.size());
    for (;;) {
        const auto next = pattern.find(any);
        if (next == std::string_view::npos) {
            return text.size() >= pattern.size() && text.ends_with(pattern);
        }
        // The leftmost find leaves the most text for the pieces still to come, so no other choice
        // need be tried: "a...b...c" on "aXbYbZc" takes the first b, leaving "YbZc" to end in "c".
        const auto found = text.find(pattern.substr(0, next));
        if (found == std::string_view::npos) return false;
        text.remove_prefix(found + next);
        pattern.remove_prefix(next + any.size());
    }
}

}  // namespace quorvane::testing

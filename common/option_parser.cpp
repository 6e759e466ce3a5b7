/*
 * Turns a list of arguments into options and positionals, one per call to next(). That method
 * first hands out switches left over from a short group, then takes the next argument and passes
 * it to the long or short parser, either of which may consume one more argument through value_for.
 * The position index_ always points past the argument being parsed. Usage errors are thrown as
 * OptionError, whose text is built by describe.
 */
#include "option_parser.hpp"

#include <algorithm>

namespace quorvane {

namespace {

std::string describe(OptionError::Kind kind, const std::string& argument, const OptionSpec* option,
                     std::vector<std::string_view> candidates) {
    using Kind = OptionError::Kind;
    // Names the option by its full long name even if a prefix or the short form was typed.
    const std::string name = option ? "--" + std::string(option->name) : argument;
    switch (kind) {
        case Kind::unknown:
            return "unrecognised option '" + argument + "'";
        case Kind::ambiguous: {
            // Sorted so that the message does not depend on the order of the option table.
            std::sort(candidates.begin(), candidates.end());
            std::string text = "option '" + argument + "' is ambiguous and matches ";
            // Three matches a, b and c read: '--a', '--b', and '--c'.
            for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
                text += "'--" + std::string(candidates[i]) + "', ";
            }
            if (candidates.size() > 1) text += "and ";
            if (!candidates.empty()) text += "'--" + std::string(candidates.back()) + "'";
            return text;
        }
        case Kind::missing_value:
            return "the required argument for option '" + name + "' is missing";
        case Kind::unexpected_value:
            return "option '" + name + "' does not take any arguments";
        case Kind::positional:
            return "too many positional options have been specified on the command line";
        case Kind::repeated:
            return "option '" + name + "' cannot be specified more than once";
    }
    return "invalid command line";
}

}  // namespace

// The base class is initialised first, so describe reads the argument and the candidates before
// they are moved into the members.
OptionError::OptionError(Kind kind, std::string argument, const OptionSpec* option,
                         std::vector<std::string_view> candidates)
    : std::runtime_error(describe(kind, argument, option, candidates)),
      kind_(kind),
      argument_(std::move(argument)),
      option_(option),
      candidates_(std::move(candidates)) {}

OptionParser::OptionParser(std::span<const OptionSpec> options, std::span<const std::string> args,
                           OptionSyntax syntax)
    : options_(options), args_(args), syntax_(syntax) {}

std::optional<ParsedArgument> OptionParser::next() {
    // After "-hd" the d waits here and must come out before any later argument, to keep the order
    // of the command line.
    if (!pending_.empty()) {
        const OptionSpec* option = pending_.front();
        pending_.erase(pending_.begin());
        return ParsedArgument{option, {}};
    }
    while (index_ < args_.size()) {
        const std::string& arg = args_[index_++];
        // The length test makes both "-" and an empty argument positional.
        if (options_ended_ || arg.size() < 2 || arg[0] != '-') return ParsedArgument{nullptr, arg};
        // Without this syntax "--" goes on to long_option, where its empty name is no prefix of
        // anything.
        if (arg == "--" && syntax_.end_of_options) {
            options_ended_ = true;
            continue;
        }
        return arg[1] == '-' ? long_option(arg) : short_option(arg);
    }
    return std::nullopt;
}

ParsedArgument OptionParser::long_option(const std::string& arg) {
    const std::size_t eq = arg.find('=');
    // For "--port=90" the equals sign is at 6, so 4 characters from position 2 give "port".
    // Without one, npos as the count takes the rest.
    const std::string_view name =
        std::string_view(arg).substr(2, eq == std::string::npos ? eq : eq - 2);
    const OptionSpec* exact = nullptr;
    std::vector<const OptionSpec*> matches;
    for (const OptionSpec& option : options_) {
        // An exact name ends the search and overrides prefixes already collected, so "--log" finds
        // log even if log-file is listed before it.
        if (option.name == name) {
            exact = &option;
            break;
        }
        if (!name.empty() && option.name.starts_with(name)) matches.push_back(&option);
    }
    if (!exact && matches.size() > 1) {
        std::vector<std::string_view> names;
        for (const OptionSpec* match : matches) names.push_back(match->name);
        throw OptionError(OptionError::Kind::ambiguous, arg, nullptr, std::move(names));
    }
    const OptionSpec* found = exact ? exact : matches.empty() ? nullptr : matches.front();
    if (!found) throw OptionError(OptionError::Kind::unknown, arg);

    if (eq == std::string::npos) {
        return ParsedArgument{found, found->takes_value ? value_for(*found) : std::string()};
    }
    // Even "--switch=" with nothing after the sign is refused, while an option that takes a value
    // accepts "--port=" as an empty one.
    if (!found->takes_value) throw OptionError(OptionError::Kind::unexpected_value, arg, found);
    return ParsedArgument{found, arg.substr(eq + 1)};
}

ParsedArgument OptionParser::short_option(const std::string& arg) {
    const OptionSpec* first = find_short(arg[1]);
    if (first && first->takes_value) {
        // "-p9000" or "-p 9000".
        return ParsedArgument{first, arg.size() > 2 ? arg.substr(2) : value_for(*first)};
    }
    std::vector<const OptionSpec*> group;
    for (std::size_t i = 1; i < arg.size(); ++i) {
        const OptionSpec* option = find_short(arg[i]);
        // The whole group is checked before its first switch is returned, so a bad letter refuses
        // the argument as a whole. Without short groups any second letter is refused.
        if (!option || option->takes_value || (i > 1 && !syntax_.short_groups)) {
            throw OptionError(OptionError::Kind::unknown, arg);
        }
        group.push_back(option);
    }
    // The group holds at least one switch, as next() sends only arguments of two or more
    // characters here. Nothing pending is overwritten, because next() empties that list before it
    // parses.
    pending_.assign(group.begin() + 1, group.end());
    return ParsedArgument{group.front(), {}};
}

std::string OptionParser::value_for(const OptionSpec& option) {
    const auto missing = [&] {
        // next() has already stepped past the option, so index_ - 1 is the option as typed; this
        // holds only until index_ moves below.
        return OptionError(OptionError::Kind::missing_value, args_[index_ - 1], &option);
    };
    if (index_ >= args_.size()) throw missing();
    const std::string& next = args_[index_];
    // Only known short names count: "-5" is taken as a value unless some option has the short name
    // 5.
    if (next.size() == 2 && next[0] == '-' && find_short(next[1])) throw missing();
    ++index_;
    return next;
}

const OptionSpec* OptionParser::find_short(char name) const {
    // The null character marks options without a short name, so it must not match one of them.
    if (name == '\0') return nullptr;
    for (const OptionSpec& option : options_) {
        if (option.short_name == name) return &option;
    }
    return nullptr;
}

}  // namespace quorvane

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One command-line option: "--name", and "-c" when it has a short name.
struct OptionSpec {
    std::string_view name;
    char short_name = '\0';
    bool takes_value = false;
};

// Spellings that only some programs accept.
struct OptionSyntax {
    // "-hd" stands for "-h -d".
    bool short_groups = false;
    // "--" ends the options: every later argument is positional.
    bool end_of_options = false;
};

// One item of the command line: an option with its value (empty for a
// switch), or a positional argument (`option` null, its text in `value`).
struct ParsedArgument {
    const OptionSpec* option = nullptr;
    std::string value;
};

// A usage error. what() is the text the agent reports; a program with other
// wording picks it by kind.
class OptionError : public std::runtime_error {
  public:
    enum class Kind {
        unknown,           // no such option
        ambiguous,         // a prefix of several long options
        missing_value,     // an option that takes a value came without one
        unexpected_value,  // "--switch=value"
        positional,        // an argument that is no option, where none is allowed
        repeated,          // a switch given more than once, where that is not allowed
    };

    // `argument`: the argument as written; `option`: the option it resolved
    // to, if any; `candidates`: the long names an ambiguous prefix matches.
    OptionError(Kind kind, std::string argument, const OptionSpec* option = nullptr,
                std::vector<std::string_view> candidates = {});

    Kind kind() const { return kind_; }
    const std::string& argument() const { return argument_; }
    const OptionSpec* option() const { return option_; }
    const std::vector<std::string_view>& candidates() const { return candidates_; }

  private:
    Kind kind_;
    std::string argument_;
    const OptionSpec* option_;
    std::vector<std::string_view> candidates_;
};

// Reads a command line one item at a time, so that a program can stop early
// (at a help request) or refuse a positional argument in place.
//
// A long option may be shortened to any prefix that names one option alone
// (an exact name always wins). Its value follows after "=" or as the next
// argument, which is taken whatever it looks like unless it is a short
// option's exact spelling ("--port -h" lacks its value). A short option's
// value is the rest of its argument ("-p9000") or the next one; groups hold
// switches only. "-" is positional.
class OptionParser {
  public:
    // `options` and `args` must outlive the parser.
    OptionParser(std::span<const OptionSpec> options, std::span<const std::string> args,
                 OptionSyntax syntax = {});

    // The next item, or nothing at the end. Throws OptionError.
    std::optional<ParsedArgument> next();

  private:
    ParsedArgument long_option(const std::string& arg);
    ParsedArgument short_option(const std::string& arg);
    std::string value_for(const OptionSpec& option);
    const OptionSpec* find_short(char name) const;

    std::span<const OptionSpec> options_;
    std::span<const std::string> args_;
    OptionSyntax syntax_;
    std::size_t index_ = 0;
    bool options_ended_ = false;
    // The rest of a short group: switches already checked, handed out next.
    std::vector<const OptionSpec*> pending_;
};

}  // namespace quorvane

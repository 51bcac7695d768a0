#pragma once
// A command-line flag set that behaves like Go's flag package in ContinueOnError mode: the same
// syntax (-name, --name, -name=value, -name value, bare booleans), the same stop rules (first
// non-flag argument, "--"), the same error texts and the same usage listing, so that every
// service of the product answers its command line identically.
//
// Flags are bound to variables that the caller owns; defining a flag stores its default in the
// variable, parsing overwrites it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform::flags {

// The error text when -h or -help is given and no such flag is defined.
inline constexpr std::string_view kHelpRequested = "flag: help requested";

// Turns a value into the text that may be shown (usage defaults, error messages); used for
// flags whose values are secrets.
using Redactor = std::function<std::string(std::string_view)>;

class FlagSet {
public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // Defining a name twice is a programming error and aborts.
    void StringVar(std::string* target, std::string name, std::string def, std::string help,
                   Redactor redact = {});
    void BoolVar(bool* target, std::string name, bool def, std::string help);
    // Signed 64-bit; values use Go's integer literal syntax (0x, 0o, 0b, leading 0, '_').
    void IntVar(int64_t* target, std::string name, int64_t def, std::string help);
    void DurationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                     std::string help);

    // Parses args (without the program name). On failure the message and the usage listing are
    // written to `out` (when not null) and the error is returned; -h/-help prints only the usage
    // and fails with kHelpRequested.
    Status Parse(const std::vector<std::string>& args, std::ostream* out);

    // The arguments left after the flags.
    const std::vector<std::string>& Args() const { return rest_; }
    // Whether the flag was given on the command line.
    bool IsSet(std::string_view name) const;

    // "Usage of <name>:\n" followed by PrintDefaults' listing.
    std::string Usage() const;
    // For each flag in name order: "  -name type\n    \thelp (default value)\n"; a one-letter
    // boolean keeps its help on the same line after a tab. Zero defaults are not shown; string
    // defaults are quoted.
    std::string Defaults() const;

private:
    using Target = std::variant<std::string*, bool*, int64_t*, std::chrono::nanoseconds*>;
    struct Flag {
        Target target;
        std::string help;
        std::string defValue;  // the default as text, the way the value type prints it
        Redactor redact;
    };

    void define(std::string name, Target target, std::string defValue, std::string help, Redactor redact);
    std::string shown(const Flag& flag, std::string_view value) const;
    // The argument as echoed in "bad flag syntax", with a secret flag's value masked.
    std::string badSyntaxText(std::string_view arg) const;
    Status fail(std::ostream* out, std::string message) const;
    // One step of parsing; true when a flag was consumed.
    Result<bool> parseOne(std::vector<std::string>::const_iterator& it,
                          std::vector<std::string>::const_iterator end, std::ostream* out);

    std::string name_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::vector<std::string> set_;
    std::vector<std::string> rest_;
};

}  // namespace platform::flags

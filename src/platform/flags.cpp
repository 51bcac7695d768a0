/*
 * Registers command-line flags bound to the caller's variables, parses arguments into them and
 * renders the usage text. Registration writes the default into the variable at once and files the
 * flag under its name with a raw pointer to that variable, which must therefore outlive parsing.
 * Parse then consumes one flag at a time until the flags end or one fails, storing values
 * directly, noting which names were given and keeping the remaining arguments. Syntax and value
 * errors are printed with the usage if a stream is given, and values pass through a flag's
 * redactor before they are shown.
 */
#include "platform/flags.h"

#include <cstdio>
#include <cstdlib>

#include "platform/duration.h"
#include "platform/strconv.h"

namespace platform::flags {
namespace {

// Joins several lambdas into one overload set, so std::visit picks the one for the pointer type
// held. A new target type without its own lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The type name shown in usage, or empty for booleans (they take no argument).
std::string_view TypeName(const auto& target) {
    return std::visit(Overloaded{[](std::string*) { return std::string_view("string"); },
                                 [](bool*) { return std::string_view(); },
                                 [](int64_t*) { return std::string_view("int"); },
                                 [](std::chrono::nanoseconds*) { return std::string_view("duration"); }},
                      target);
}

// The text of a zero value of the flag's type; such defaults are not shown in usage.
std::string_view ZeroText(const auto& target) {
    return std::visit(Overloaded{[](std::string*) { return std::string_view(); },
                                 [](bool*) { return std::string_view("false"); },
                                 [](int64_t*) { return std::string_view("0"); },
                                 [](std::chrono::nanoseconds*) { return std::string_view("0s"); }},
                      target);
}

// The argument name shown in usage and the help text to show: a `quoted` word in the help names
// the argument (and loses its quotes); otherwise the type names it.
std::pair<std::string, std::string> UnquoteUsage(const std::string& help, const auto& target) {
    // With the help "listen on `addr` only" the result is "addr" and "listen on addr only". A lone
    // backquote is left in the text and the type name is used.
    size_t open = help.find('`');
    if (open != std::string::npos) {
        size_t close = help.find('`', open + 1);
        if (close != std::string::npos) {
            std::string name = help.substr(open + 1, close - open - 1);
            return {name, help.substr(0, open) + name + help.substr(close + 1)};
        }
    }
    return {std::string(TypeName(target)), help};
}

std::string BoolText(bool v) { return v ? "true" : "false"; }

// Stores value into the target; the error is the reason shown after the flag name.
Status SetValue(const auto& target, const std::string& value) {
    // Each parser runs before the assignment, so a rejected value leaves the target as it was. The
    // reasons are fixed texts that do not repeat the value, since the caller shows that through
    // the redactor.
    return std::visit(
        Overloaded{[&](std::string* p) -> Status {
                       *p = value;
                       return {};
                   },
                   [&](bool* p) -> Status {
                       auto v = strconv::ParseBool(value);
                       if (!v) return Fail("parse error");
                       *p = *v;
                       return {};
                   },
                   [&](int64_t* p) -> Status {
                       auto v = strconv::ParseInt(value, 0);
                       // Only integers tell a number that does not fit from text that is not a
                       // number.
                       if (!v) return Fail(strconv::IsRangeError(v.error()) ? "value out of range" : "parse error");
                       *p = *v;
                       return {};
                   },
                   [&](std::chrono::nanoseconds* p) -> Status {
                       auto v = ParseDuration(value);
                       if (!v) return Fail("parse error");
                       *p = *v;
                       return {};
                   }},
        target);
}

}  // namespace

void FlagSet::define(std::string name, Target target, std::string defValue, std::string help, Redactor redact) {
    // A second definition of a name is a programming error, so it ends the process instead of
    // returning an error.
    if (flags_.contains(name)) {
        std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
        std::abort();
    }
    flags_.emplace(std::move(name), Flag{target, std::move(help), std::move(defValue), std::move(redact)});
}

// The default is copied into the target first, because the same string is then moved into the
// flag's record for usage.
void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string help, Redactor redact) {
    *target = def;
    define(std::move(name), target, std::move(def), std::move(help), std::move(redact));
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string help) {
    *target = def;
    define(std::move(name), target, BoolText(def), std::move(help), {});
}

void FlagSet::IntVar(int64_t* target, std::string name, int64_t def, std::string help) {
    *target = def;
    define(std::move(name), target, std::to_string(def), std::move(help), {});
}

void FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                          std::string help) {
    *target = def;
    // Formatting a zero duration yields "0s", the same text ZeroText gives, which is what keeps
    // zero defaults out of the usage.
    define(std::move(name), target, FormatDuration(def), std::move(help), {});
}

bool FlagSet::IsSet(std::string_view name) const {
    for (const auto& set : set_) {
        if (set == name) return true;
    }
    return false;
}

// The redactor is optional; without one the value is shown unchanged.
std::string FlagSet::shown(const Flag& flag, std::string_view value) const {
    return flag.redact ? flag.redact(value) : std::string(value);
}

// An argument such as "---token=abc" is rejected before any lookup, yet its text goes into the
// error. The dashes are stripped here to find the flag, and if it has a redactor only the part
// after '=' is replaced.
std::string FlagSet::badSyntaxText(std::string_view arg) const {
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return std::string(arg);
    std::string_view name = arg.substr(0, eq);
    while (name.starts_with('-')) name.remove_prefix(1);
    auto found = flags_.find(name);
    if (found == flags_.end() || !found->second.redact) return std::string(arg);
    return std::string(arg.substr(0, eq + 1)) + found->second.redact(arg.substr(eq + 1));
}

std::string FlagSet::Defaults() const {
    std::string out;
    for (const auto& [name, flag] : flags_) {
        auto [type, help] = UnquoteUsage(flag.help, flag.target);
        // Two spaces, a dash and one letter make four characters, so only such a flag without an
        // argument name passes the width test below.
        std::string line = "  -" + name;
        if (!type.empty()) {
            line += ' ';
            line += type;
        }
        // A one-letter boolean keeps its help on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        // Line breaks in the help are followed by the same indent, so later lines align with the
        // first.
        for (char c : help) {
            line += c;
            if (c == '\n') line += "    \t";
        }
        // The raw default is compared, and only the text to be shown is redacted. Strings are
        // quoted to make spaces and the like visible.
        if (flag.defValue != ZeroText(flag.target)) {
            std::string value = shown(flag, flag.defValue);
            bool quoted = std::holds_alternative<std::string*>(flag.target);
            line += " (default " + (quoted ? strconv::Quote(value) : value) + ")";
        }
        out += line;
        out += '\n';
    }
    return out;
}

std::string FlagSet::Usage() const {
    return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

// The returned error carries the message alone; the usage goes only to the stream, and a null
// stream prints nothing.
Status FlagSet::fail(std::ostream* out, std::string message) const {
    if (out != nullptr) *out << message << '\n' << Usage();
    return Fail(std::move(message));
}

// Returns true after consuming one flag, false when the flags are over, and an error otherwise.
// The iterator is shared with the caller: it stays on a first positional argument but moves past
// "--".
Result<bool> FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                               std::vector<std::string>::const_iterator end, std::ostream* out) {
    if (it == end) return false;
    const std::string& s = *it;
    // A lone "-" counts as a positional argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
        minuses = 2;
        if (s.size() == 2) {  // "--" ends the flags
            ++it;
            return false;
        }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        // The Status from fail is unpacked and wrapped again because the result type here is
        // Result<bool>.
        return Fail(fail(out, "bad flag syntax: " + badSyntaxText(s)).error());
    }

    ++it;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=' only, so "-k=a=b" gives the value "a=b", and "-k=" gives an empty
    // value that still counts as present.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        hasValue = true;
        name = name.substr(0, eq);
    }

    auto found = flags_.find(name);
    if (found == flags_.end()) {
        // Reached only when no such flag is defined, so a program may define its own "h" or
        // "help".
        if (name == "help" || name == "h") {
            if (out != nullptr) *out << Usage();
            return Fail(std::string(kHelpRequested));
        }
        return Fail(fail(out, "flag provided but not defined: -" + std::string(name)).error());
    }
    const Flag& flag = found->second;

    // In "-v false" the word "false" is therefore not the value: it is the next argument and ends
    // the flags.
    if (std::holds_alternative<bool*>(flag.target)) {
        // A boolean takes its value only after '='; bare it means true.
        if (!hasValue) value = "true";
        if (!SetValue(flag.target, value)) {
            return Fail(fail(out, "invalid boolean value " + strconv::Quote(shown(flag, value)) + " for -" +
                                      std::string(name) + ": parse error")
                            .error());
        }
    } else {
        // The next argument is taken whatever it looks like, so "-n -5" yields "-5" and even "--"
        // can be a value.
        if (!hasValue && it != end) {
            value = *it++;
            hasValue = true;
        }
        if (!hasValue) return Fail(fail(out, "flag needs an argument: -" + std::string(name)).error());
        if (auto st = SetValue(flag.target, value); !st) {
            return Fail(fail(out, "invalid value " + strconv::Quote(shown(flag, value)) + " for flag -" +
                                      std::string(name) + ": " + st.error().message())
                            .error());
        }
    }
    // Recorded only once the value is stored. A repeated flag is recorded again and its last value
    // wins.
    set_.emplace_back(name);
    return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args, std::ostream* out) {
    auto it = args.begin();
    while (true) {
        auto seen = parseOne(it, args.end(), out);
        // Flags parsed before the failing one keep their new values, while rest_ is left
        // unchanged.
        if (!seen) return Fail(seen.error());
        if (!*seen) break;
    }
    rest_.assign(it, args.end());
    return {};
}

}  // namespace platform::flags

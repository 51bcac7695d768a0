#pragma once
// Security event lines: the WAF's notable decisions written as warn records in one fixed text
// shape, "security_event event=<event> ip=<ip> <key>=<value>... component=<component>", which
// log collectors match on without parsing fields.
#include <concepts>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace brivel::firewall {

// Anything that writes a warn record from a message and fields; the service's structured
// logger is one.
template <class L>
concept Logger = requires(const L& logger, std::string_view msg, const platform::LogFields& fields) {
    logger.Warn(msg, fields);
};

// Appends a value in its default text form: integers in decimal, texts as they are, booleans
// as true or false, floats in shortest %g form, errors as their message, null as <nil>, a list
// as its items separated by spaces inside square brackets, and a map as "map[" followed by
// key:value pairs in ascending key order separated by spaces, then "]".
void AppendValueText(std::string& out, const platform::LogValue& value);

// The line: "security_event event=%s ip=%s", then " key=value" for each field in the order
// given (a later field of the same key replaces an earlier one), then " component=%s".
std::string FormatSecurityEvent(std::string_view event, std::string_view ip, std::string_view component,
                                const platform::LogFields& fields);

// Writes the line as the message of one warn record without fields; nothing without a logger.
template <Logger L>
void LogSecurityEvent(const L* logger, std::string_view event, std::string_view ip, std::string_view component,
                      const platform::LogFields& fields) {
    if (logger == nullptr) return;
    logger->Warn(FormatSecurityEvent(event, ip, component, fields), {});
}

}  // namespace brivel::firewall

#pragma once
// Compiling a rule pattern received as data (coordinator rules, condition values), with the
// error text the coordinator's own tooling prints for the same mistake:
// "error parsing regexp: missing closing ): `(abc`".
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace brivel::waf {

platform::Result<std::shared_ptr<const re2::RE2>> compilePattern(std::string_view pattern);

}  // namespace brivel::waf

#pragma once
// The debugging form of an optional value in log lines: "None", "Some(5)",
// and a text quoted, "Some(\"db.local\")".
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace nqw {

template <class T>
std::string debug_optional(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return fmt::format("Some(\"{}\")", std::string_view(*v));
    else
        return fmt::format("Some({})", *v);
}

}  // namespace nqw

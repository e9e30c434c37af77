// Hands a module's results out through the caller's pointers, one per field,
// in the order of the results' Tie().
#pragma once

#include <tuple>

namespace QxOrvantaLibrary {

template <class... P>
constexpr bool AllGiven(const P*... pointers) noexcept {
    return ((pointers != nullptr) && ...);
}

template <class Results, class... P>
void HandOutTo(const Results& results, P*... out) noexcept {
    static_assert(std::tuple_size_v<decltype(results.Tie())> == sizeof...(P), "one pointer per field");
    std::apply([&](const auto&... field) { ((*out = field), ...); }, results.Tie());
}

}  // namespace QxOrvantaLibrary

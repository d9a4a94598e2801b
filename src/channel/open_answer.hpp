#pragma once
// How one OpenConnection is answered. Every path of its handling ends in one
// of these and only the channel's answer step sends it, so the far end hears
// back exactly once whichever way the handling went.
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace nqw::channel {

struct [[nodiscard]] OpenAnswer {
    enum class Kind {
        Opened,        // ConnectionOpened after a successful open
        Acknowledged,  // ConnectionOpened, nothing opened; a failed send is the handler's error
        Failed,        // CloseConnection ConnectionFailed with the failure text
        ReuseRefused,  // CloseConnection ConnectionFailed with a text already logged (reuse, connect-as)
        Refused,       // CloseConnection ConnectionFailed without text, already logged
        OverCap,       // CloseConnection ServerRefuse with the text naming the limit; nothing was opened
    };
    Kind kind = Kind::Opened;
    std::string text;  // Failed, ReuseRefused, OverCap
    Status result;     // Refused: the handler's result once the far end is told

    static OpenAnswer opened() { return {Kind::Opened, {}, {}}; }
    static OpenAnswer acknowledged() { return {Kind::Acknowledged, {}, {}}; }
    static OpenAnswer failed(std::string text) { return {Kind::Failed, std::move(text), {}}; }
    static OpenAnswer reuse_refused(std::string text) { return {Kind::ReuseRefused, std::move(text), {}}; }
    // A refusal whose cause its own step has logged.
    static OpenAnswer declined(std::string text) { return {Kind::ReuseRefused, std::move(text), {}}; }
    static OpenAnswer refused(Status result) { return {Kind::Refused, {}, std::move(result)}; }
    static OpenAnswer over_cap(std::string text) { return {Kind::OverCap, std::move(text), {}}; }
    // Success opens, any error fails with its text.
    static OpenAnswer from(const Status& outcome) { return outcome ? opened() : failed(outcome.message()); }
};

}  // namespace nqw::channel

#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kavori {

// What a days-left value means for the expiry label.
struct ExpiryVerdict {
    enum class Kind {
        Expired,     // the value's text holds "-"
        EndingSoon,  // whole-number value of at most 2
        Nothing,     // more days left: the label stays as it is
        Unusable,    // no whole-number value: the line is skipped
    };
    Kind kind = Kind::Nothing;
    std::string message;  // the label text, for Expired and EndingSoon
};

// The verdict for `token` (line break already removed) whose days left are `daysLeft`.
ExpiryVerdict judgeDaysLeft(const std::string& token, const nlohmann::json& daysLeft);

}  // namespace kavori

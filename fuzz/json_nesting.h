#pragma once

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

// How deep arrays and objects nest in `value` (0 for a scalar), found without recursing, so that
// any parsed value can be measured.
inline int jsonNesting(const nlohmann::json& value) {
    int deepest = 0;
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) {
            continue;
        }
        deepest = std::max(deepest, depth + 1);
        for (const nlohmann::json& element : *current) {
            pending.emplace_back(&element, depth + 1);
        }
    }
    return deepest;
}

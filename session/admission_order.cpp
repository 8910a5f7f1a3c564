#include "session/admission_order.h"

#include <algorithm>

namespace kavori {

std::uint64_t AdmissionOrder::beginPress(int lines) {
    const std::uint64_t press = ++m_presses;
    m_linesSetUp[press].assign(static_cast<std::size_t>(std::max(lines, 0)), false);
    return press;
}

bool AdmissionOrder::lineSetUp(std::uint64_t press, int line) {
    const auto found = m_linesSetUp.find(press);
    if (found == m_linesSetUp.end() || line < 0 ||
        static_cast<std::size_t>(line) >= found->second.size() ||
        found->second[static_cast<std::size_t>(line)]) {
        return false;
    }
    std::vector<bool>& done = found->second;
    done[static_cast<std::size_t>(line)] = true;
    return std::all_of(done.begin(), done.end(), [](bool lineDone) { return lineDone; });
}

void AdmissionOrder::add(std::shared_ptr<AdmissionEntry> entry) {
    const EndpointPlace& place = entry->place;
    m_inOrder[Order(place.press, place.line, place.record)] = std::move(entry);
}

std::vector<std::shared_ptr<AdmissionEntry>> AdmissionOrder::takeWaiting(int count) {
    std::vector<std::shared_ptr<AdmissionEntry>> taken;
    for (auto at = m_inOrder.begin();
         at != m_inOrder.end() && static_cast<int>(taken.size()) < count;) {
        // Left out for want of room; not those that only wait for their line to be set up,
        // which get room where they are.
        if (!at->second->admitted && !at->second->revoked && at->second->leftOut) {
            taken.push_back(at->second);
            at = m_inOrder.erase(at);
        } else {
            ++at;
        }
    }
    return taken;
}

int AdmissionOrder::waiting() const {
    int count = 0;
    for (const auto& [order, entry] : m_inOrder) {
        count += !entry->admitted && !entry->revoked ? 1 : 0;
    }
    return count;
}

bool AdmissionOrder::placeSetUp(const EndpointPlace& place) const {
    for (const auto& [press, done] : m_linesSetUp) {
        if (press > place.press) {
            break;
        }
        const auto needed =
            press == place.press
                ? done.begin() + std::clamp<std::ptrdiff_t>(
                                     place.line, 0, static_cast<std::ptrdiff_t>(done.size()))
                : done.end();
        if (!std::all_of(done.begin(), needed, [](bool lineDone) { return lineDone; })) {
            return false;
        }
    }
    return true;
}

std::vector<Admitted> AdmissionOrder::fill(int room) {
    std::vector<Admitted> admitted;
    for (auto& [order, entry] : m_inOrder) {
        if (entry->admitted || entry->revoked) {
            continue;
        }
        if (!placeSetUp(entry->place)) {
            break;
        }
        if (room <= 0) {
            entry->leftOut = true;
            continue;
        }
        --room;
        entry->admitted = true;
        admitted.push_back({entry->endpoint, entry->leftOut});
    }
    return admitted;
}

std::vector<std::string> AdmissionOrder::readmit(
    int room, const std::function<bool(const AdmissionEntry&)>& needsRoom) {
    std::vector<std::string> kept;
    for (auto& [order, entry] : m_inOrder) {
        if (!needsRoom(*entry)) {
            continue;
        }
        if (room <= 0) {
            entry->admitted = false;
            entry->leftOut = true;
            continue;
        }
        --room;
        kept.push_back(entry->endpoint);
    }
    return kept;
}

PressSummary AdmissionOrder::summary(std::uint64_t press) const {
    PressSummary summary;
    for (const auto& [order, entry] : m_inOrder) {
        if (std::get<0>(order) != press) {
            continue;
        }
        ++summary.total;
        if (entry->admitted) {
            ++summary.admitted;
        } else if (!entry->revoked) {
            summary.leftOut.push_back(entry->endpoint);
        }
    }
    return summary;
}

std::vector<std::string> AdmissionOrder::leftOut() const {
    std::vector<std::string> names;
    for (const auto& [order, entry] : m_inOrder) {
        if (!entry->admitted && !entry->revoked) {
            names.push_back(entry->endpoint);
        }
    }
    return names;
}

}  // namespace kavori

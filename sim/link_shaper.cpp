#include "sim/link_shaper.h"

#include <algorithm>

namespace kavori::sim {
namespace {

constexpr std::int64_t kBitNanoseconds = 8 * 1000 * 1000 * 1000LL;  // 8 bits, in ns x bit/s

}  // namespace

LinkTime LinkShaper::serialisation(std::uint64_t count, std::uint64_t rateBps) {
    if (rateBps == 0 || count == 0) {
        return LinkTime(0);
    }
    // count * 8e9 / rate, rounded up; 128 bits keep large counts at low rates exact.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(count) * kBitNanoseconds;
    return LinkTime(static_cast<std::int64_t>((scaled + rateBps - 1) / rateBps));
}

std::size_t LinkShaper::arrivedBy(const Burst& burst, LinkTime now) {
    const LinkTime sinceStart = now - burst.start - burst.latency;
    if (sinceStart.count() < 0) {
        return 0;
    }
    if (burst.rateBps == 0) {
        return burst.bytes.size();
    }
    const unsigned __int128 bits =
        static_cast<unsigned __int128>(sinceStart.count()) * burst.rateBps / kBitNanoseconds;
    return static_cast<std::size_t>(
        std::min<unsigned __int128>(bits, static_cast<unsigned __int128>(burst.bytes.size())));
}

void LinkShaper::push(std::string_view bytes, LinkTime at) {
    if (bytes.empty()) {
        return;
    }
    const LinkTime start = m_busy ? std::max(at, m_busyUntil) : at;
    m_busyUntil = start + serialisation(bytes.size(), m_shape.rateBps);
    m_busy = true;
    m_queued += bytes.size();
    // A burst that joins the last one seamlessly (same timing) extends it, so a stream of small
    // pushes does not grow the queue; one already being taken is left to end and be dropped.
    if (!m_bursts.empty() && m_bursts.back().taken == 0) {
        Burst& last = m_bursts.back();
        const bool seamless =
            last.rateBps == m_shape.rateBps && last.latency == LinkTime(m_shape.latency) &&
            last.start + serialisation(last.bytes.size(), last.rateBps) == start &&
            (last.rateBps != 0 || last.start == start);
        if (seamless) {
            last.bytes.append(bytes.data(), bytes.size());
            return;
        }
    }
    m_bursts.push_back(
        Burst{std::string(bytes), 0, start, LinkTime(m_shape.latency), m_shape.rateBps});
}

std::size_t LinkShaper::take(LinkTime now, std::string& out) {
    std::size_t total = 0;
    while (!m_bursts.empty()) {
        Burst& front = m_bursts.front();
        const std::size_t arrived = arrivedBy(front, now);
        if (arrived > front.taken) {
            out.append(front.bytes, front.taken, arrived - front.taken);
            total += arrived - front.taken;
            front.taken = arrived;
        }
        if (front.taken < front.bytes.size()) {
            break;  // later bursts wait for this one, whatever their own timing says
        }
        m_bursts.pop_front();
    }
    m_queued -= total;
    return total;
}

std::optional<LinkTime> LinkShaper::nextArrival() const {
    if (m_bursts.empty()) {
        return std::nullopt;
    }
    const Burst& front = m_bursts.front();
    return front.start + front.latency + serialisation(front.taken + 1, front.rateBps);
}

}  // namespace kavori::sim

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kavori::sim {

// A point in time on the caller's clock (only differences mean anything): the shaper never reads
// a clock itself, so its timing can be checked with made-up times.
using LinkTime = std::chrono::nanoseconds;

// One direction of an emulated link.
struct LinkShape {
    std::chrono::milliseconds latency{0};  // added one-way delay
    std::uint64_t rateBps = 0;             // bits per second; 0: no limit

    bool operator==(const LinkShape& other) const {
        return latency == other.latency && rateBps == other.rateBps;
    }
};

// The timing of one direction of an emulated link, without I/O. Bytes that enter the link are
// serialised one after another at the rate (a byte cannot start before the one ahead of it has
// gone out), then travel for the latency; a byte arrives at
//
//   start of its serialisation + 8 bits / rate (per byte so far in its burst) + latency.
//
// Example at 8000 bit/s (1 ms per byte) and 10 ms latency: 3 bytes pushed at t = 0 arrive at
// 11, 12 and 13 ms; a byte pushed at t = 1 ms starts after them and arrives at 14 ms.
// Bytes arrive in the order they entered, whatever the shape did meanwhile. Not thread-safe: one
// loop owns it.
class LinkShaper {
  public:
    explicit LinkShaper(LinkShape shape = {}) : m_shape(shape) {}

    // The shape for bytes pushed from now on; bytes already in the link keep their timing.
    void setShape(LinkShape shape) { m_shape = shape; }
    const LinkShape& shape() const { return m_shape; }

    // `bytes` enter the link at `at` (which may lie in the future: a reply held back), after
    // every byte pushed before them.
    void push(std::string_view bytes, LinkTime at);

    // Appends to `out` every byte that has arrived by `now`, in order; returns how many.
    std::size_t take(LinkTime now, std::string& out);

    // When the next byte arrives (it may already have); nothing when the link is empty.
    std::optional<LinkTime> nextArrival() const;

    // Bytes in the link, not yet taken.
    std::size_t queued() const { return m_queued; }
    bool empty() const { return m_queued == 0; }

  private:
    // A burst of bytes pushed together, serialised back to back from `start` at `rateBps`.
    struct Burst {
        std::string bytes;
        std::size_t taken = 0;
        LinkTime start{0};
        LinkTime latency{0};
        std::uint64_t rateBps = 0;
    };

    // How many of the burst's bytes have arrived by `now`.
    static std::size_t arrivedBy(const Burst& burst, LinkTime now);
    // How long `count` bytes take to serialise at `rateBps` (rounded up).
    static LinkTime serialisation(std::uint64_t count, std::uint64_t rateBps);

    LinkShape m_shape;
    std::deque<Burst> m_bursts;
    LinkTime m_busyUntil{0};  // when the last byte pushed has been serialised
    bool m_busy = false;      // false until the first push
    std::size_t m_queued = 0;
};

}  // namespace kavori::sim

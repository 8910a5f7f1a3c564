#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kavori {

// Where an endpoint stands in the order in which endpoints get room in adb: press, then token
// line, then record.
struct EndpointPlace {
    std::uint64_t press = 0;
    int line = 0;
    int record = 0;
};

// What keeps endpoints out of a server that has no room for them.
enum class LeftOutReason {
    DeviceCount,  // the server holds the most devices the tool lets it hold
    ListingSize,  // one more line would take the server's listings past what adb can say whole
};

// What the order knows of one endpoint. The keeper's own record of an endpoint extends it.
struct AdmissionEntry {
    std::string endpoint;
    EndpointPlace place;
    bool admitted = false;  // given room in adb: connected, or its connect queued
    bool leftOut = false;   // was refused room once (a later admission says so)
    bool revoked = false;   // never to be connected again
};

// One endpoint given room by fill().
struct Admitted {
    std::string endpoint;
    bool wasLeftOut = false;  // it had been refused room before
};

// How a press's endpoints fared once all its lines were set up.
struct PressSummary {
    int total = 0;
    int admitted = 0;
    std::vector<std::string> leftOut;  // in order
};

// The order in which endpoints get room in an adb server: press, token line, record. Room goes in
// order only: an endpoint whose earlier lines (of its press or of an earlier one) are still being
// set up waits, and so do all after it. Plain data and rules, no lock and no thread: the keeper
// holds it under its own lock.
class AdmissionOrder {
  public:
    // A press begins with `lines` token lines; returns its number (1, 2, ...).
    std::uint64_t beginPress(int lines);
    // Line `line` of `press` is set up. True when that was the press's last line still open;
    // false when the press or line is unknown, or the line was set up before.
    bool lineSetUp(std::uint64_t press, int line);
    // Adds an endpoint at its place (one at a place; a later one replaces it).
    void add(std::shared_ptr<AdmissionEntry> entry);
    // Takes up to `count` endpoints left out for want of room (not admitted, not revoked, refused
    // room once; not those that only wait for their line to be set up) out of the order, first in
    // order first, for another server to give room to.
    std::vector<std::shared_ptr<AdmissionEntry>> takeWaiting(int count);
    // How many endpoints wait for room.
    int waiting() const;

    // Gives up to `room` waiting endpoints (not admitted, not revoked) room, in order, and marks
    // them admitted; a waiting endpoint whose earlier lines are set up but finds no room is marked
    // left out. Stops at the first whose earlier lines are not all set up. Returns those admitted.
    std::vector<Admitted> fill(int room);
    // Takes room again for endpoints that held it and lost their place in the server (a restart):
    // of those for which `needsRoom` says yes, in order, the first `room` stay admitted and are
    // returned; the rest lose their room and wait, ahead of those left out later.
    std::vector<std::string> readmit(int room,
                                     const std::function<bool(const AdmissionEntry&)>& needsRoom);

    // A press's endpoints: how many, how many admitted, which left out (not revoked).
    PressSummary summary(std::uint64_t press) const;
    // Every endpoint waiting for room (not admitted, not revoked), in order.
    std::vector<std::string> leftOut() const;

  private:
    using Order = std::tuple<std::uint64_t, int, int>;
    bool placeSetUp(const EndpointPlace& place) const;

    std::uint64_t m_presses = 0;
    std::map<std::uint64_t, std::vector<bool>> m_linesSetUp;  // by press, by line
    std::map<Order, std::shared_ptr<AdmissionEntry>> m_inOrder;
};

}  // namespace kavori

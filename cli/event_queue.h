#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "base/deadline.h"
#include "base/mutex.h"
#include "cli/event_lines.h"

namespace kavori::cli {

// The events of a run on their way to standard output, written by one thread of their own, so
// that a script that reads slowly (or a console paused by a selection) never holds a relay or a
// watcher for longer than the queue has room.
//  - Kept events (phones set up, disconnected tokens, failures, the end) wait for room when the
//    queue is full, holding no lock of the caller's, but never longer than the kept wait (100 ms
//    by default): a producer, a relay's set-up say, is held that long at most per event. One that
//    finds no room by then is dropped and counted.
//  - Other events are dropped when the queue is full, and counted.
//  - The next line written after a drop is {"v":1,"event":"lost","count":N}.
//  - State events carry a key (the endpoint): one waiting for its key is replaced by the newer
//    one in its place, so a queue never holds more than one per key, and they are never dropped.
// Once `write` throws (standard output went away), nothing more is written, no producer waits,
// and `outputGone` is called once on the writer's thread. Every member may be called from any
// thread.
class EventQueue {
  public:
    enum class Kind { Kept, Droppable };

    // `write` writes one event (throws when the output is gone); `capacity` bounds the kept and
    // droppable events waiting; `keptWait` is the longest a kept event waits for room.
    EventQueue(std::function<void(const CliEvent&)> write, std::function<void()> outputGone,
               std::size_t capacity = 4096,
               std::chrono::milliseconds keptWait = std::chrono::milliseconds(100));
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Starts the writer thread; false when it cannot be started.
    bool start();

    void push(CliEvent event, Kind kind);
    void pushState(const std::string& key, CliEvent event);

    // Blocks until every event queued so far is written (or the output is gone), at most until
    // `until`; whether it got there.
    bool drain(const Deadline& until);

    // Events dropped so far.
    std::uint64_t dropped() const;

  private:
    struct Entry {
        bool state = false;
        std::string key;  // for a state event
        CliEvent event;   // for the others
    };
    void writeLoop();
    // Entries waiting that are not states (each waiting state has one entry).
    std::size_t plainWaiting() const REQUIRES(m_mutex) {
        return m_entries.size() - m_states.size();
    }

    const std::function<void(const CliEvent&)> m_write;
    const std::function<void()> m_outputGone;
    const std::size_t m_capacity;
    const std::chrono::milliseconds m_keptWait;

    mutable Mutex m_mutex;
    ConditionVariable m_changed;
    std::deque<Entry> m_entries GUARDED_BY(m_mutex);
    std::map<std::string, CliEvent> m_states GUARDED_BY(m_mutex);  // the latest per waiting key
    std::uint64_t m_lost GUARDED_BY(m_mutex) = 0;                  // dropped, not yet told
    std::uint64_t m_droppedTotal GUARDED_BY(m_mutex) = 0;
    bool m_writing GUARDED_BY(m_mutex) = false;  // an entry is being written
    bool m_gone GUARDED_BY(m_mutex) = false;
};

}  // namespace kavori::cli

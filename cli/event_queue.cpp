/*
 * Producers add entries under one mutex; a detached thread takes them from the front and writes
 * them with the mutex released. A state event's content waits in a map by key while its entry only
 * holds its place in the line. One condition variable serves producers, writer and drain, so each
 * change wakes them all to check their own condition again. A failed write ends the writer for
 * good.
 */
#include "cli/event_queue.h"

#include "base/threads.h"

namespace kavori::cli {

EventQueue::EventQueue(std::function<void(const CliEvent&)> write, std::function<void()> outputGone,
                       std::size_t capacity, std::chrono::milliseconds keptWait)
    : m_write(std::move(write)),
      m_outputGone(std::move(outputGone)),
      m_capacity(capacity),
      m_keptWait(keptWait) {}

bool EventQueue::start() {
    // The thread keeps `this` and leaves its loop only after a failed write, so the queue must
    // outlive it.
    return startDetached("event-writer", [this] { writeLoop(); });
}

void EventQueue::push(CliEvent event, Kind kind) {
    MutexLock lock(m_mutex);
    if (kind == Kind::Kept) {
        // A kept event waits a moment for room; the wait is the user's real time.
        const Deadline room(realClock(), m_keptWait);
        while (!m_gone && plainWaiting() >= m_capacity && !room.passed()) {
            room.wait(m_changed, lock);
        }
    }
    if (m_gone) {
        return;
    }
    if (plainWaiting() >= m_capacity) {
        ++m_lost;
        ++m_droppedTotal;
        m_changed.notify_all();
        return;
    }
    m_entries.push_back({false, {}, std::move(event)});
    m_changed.notify_all();
}

void EventQueue::pushState(const std::string& key, CliEvent event) {
    MutexLock lock(m_mutex);
    if (m_gone) {
        return;
    }
    // When the key already waits, only the content changes: its entry stays where it is, and the
    // writer already has work.
    const auto [waiting, added] = m_states.insert_or_assign(key, std::move(event));
    if (added) {
        m_entries.push_back({true, key, {}});
        m_changed.notify_all();
    }
}

bool EventQueue::drain(const Deadline& until) {
    MutexLock lock(m_mutex);
    // m_writing covers the event that has left the queue but whose write has not returned; without
    // it drain could end before the last line is out.
    const auto done = [this]() REQUIRES(m_mutex) {
        return m_gone || (m_entries.empty() && m_lost == 0 && !m_writing);
    };
    while (!done() && !until.passed()) {
        until.wait(m_changed, lock);
    }
    return done();
}

std::uint64_t EventQueue::dropped() const {
    MutexLock lock(m_mutex);
    return m_droppedTotal;
}

void EventQueue::writeLoop() {
    MutexLock lock(m_mutex);
    for (;;) {
        while (m_entries.empty() && m_lost == 0) {
            m_changed.wait(lock);
        }
        CliEvent event;
        if (m_lost > 0) {
            // Events were dropped since the last line: this line says how many, before the rest.
            event = {"lost", {{"count", m_lost}}};
            m_lost = 0;
        } else {
            Entry entry = std::move(m_entries.front());
            m_entries.pop_front();
            if (entry.state) {
                const auto found = m_states.find(entry.key);
                event = std::move(found->second);
                // Goes under the same lock as its entry, which keeps plainWaiting's subtraction
                // right; a state pushed during the write then gets a new entry.
                m_states.erase(found);
            } else {
                event = std::move(entry.event);
            }
        }
        m_writing = true;
        m_changed.notify_all();  // room for a waiting producer
        lock.unlock();
        bool written = true;
        try {
            m_write(event);
        } catch (...) {
            written = false;
        }
        lock.lock();
        m_writing = false;
        if (!written) {
            m_gone = true;
            m_entries.clear();
            m_states.clear();
            m_lost = 0;
            m_changed.notify_all();
            // Released first, so that the callback may call the queue's members.
            lock.unlock();
            if (m_outputGone) {
                m_outputGone();
            }
            return;
        }
        m_changed.notify_all();
    }
}

}  // namespace kavori::cli

// The queue between the run's events and standard output: what waits, what is dropped and told,
// what is merged, and a gone output.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/event_queue.h"

namespace kavori::cli {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// An output that holds every write until the test opens it, and keeps what was written.
class GatedOutput {
  public:
    void write(const CliEvent& event) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open || m_broken; });
        if (m_broken) {
            throw std::runtime_error("output gone");
        }
        m_lines.push_back(event.name + (event.fields.contains("endpoint")
                                            ? " " + event.fields["endpoint"].get<std::string>() +
                                                  " " + event.fields["state"].get<std::string>()
                                        : event.fields.contains("count")
                                            ? " " + event.fields["count"].dump()
                                            : ""));
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void breakDown() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_broken = true;
        m_changed.notify_all();
    }
    // Waits until the writer is inside a write.
    bool waitForWrite() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_arrived > 0; });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_broken = false;
    int m_arrived = 0;
    std::vector<std::string> m_lines;
};

CliEvent named(const std::string& name) {
    return {name, nlohmann::ordered_json::object()};
}

CliEvent state(const std::string& endpoint, const std::string& value) {
    return {"adb_state", {{"endpoint", endpoint}, {"state", value}}};
}

// With the output stalled and the queue full: droppable events are dropped and counted, a kept
// event waits for room (and then goes out), and state events for one endpoint are merged into
// the newest in their first place. The lost line comes right after the drop, before the rest.
TEST(EventQueue, AStalledOutputDropsOnlyWhatMayBeDroppedAndSaysHowMuch) {
    auto output = std::make_shared<GatedOutput>();
    auto* queue = new EventQueue([output](const CliEvent& e) { output->write(e); }, nullptr, 2,
                                 std::chrono::hours(1));  // the kept event waits for the output
    ASSERT_TRUE(queue->start());
    queue->push(named("first"), EventQueue::Kind::Kept);
    ASSERT_TRUE(output->waitForWrite());  // "first" is being written; the queue is empty again
    queue->pushState("A", state("A", "offline"));
    queue->push(named("phone"), EventQueue::Kind::Kept);
    queue->pushState("B", state("B", "offline"));
    queue->push(named("announcement"), EventQueue::Kind::Droppable);
    queue->pushState("A", state("A", "device"));                        // merged into A's place
    queue->push(named("reconnect"), EventQueue::Kind::Droppable);       // full: dropped
    queue->push(named("expiry_warning"), EventQueue::Kind::Droppable);  // dropped
    EXPECT_EQ(queue->dropped(), 2u);
    std::atomic<bool> keptIn{false};
    std::thread producer([&] {
        queue->push(named("token_disconnected"), EventQueue::Kind::Kept);  // waits for room
        keptIn = true;
    });
    std::this_thread::sleep_for(100ms);  // long enough for a push that does not wait to return
    EXPECT_FALSE(keptIn.load());
    output->open();
    producer.join();
    ASSERT_TRUE(queue->drain(Deadline(realClock(), 10s)));
    EXPECT_EQ(output->lines(), (std::vector<std::string>{"first", "lost 2", "adb_state A device",
                                                         "phone", "adb_state B offline",
                                                         "announcement", "token_disconnected"}));
}

// A kept event waits for room no longer than the kept wait: then it is dropped and counted like
// any other, and told in the lost line once the output moves.
TEST(EventQueue, AKeptEventWaitsForRoomOnlyThatLong) {
    auto output = std::make_shared<GatedOutput>();
    auto* queue = new EventQueue([output](const CliEvent& e) { output->write(e); }, nullptr, 1,
                                 std::chrono::milliseconds(50));
    ASSERT_TRUE(queue->start());
    queue->push(named("first"), EventQueue::Kind::Kept);
    ASSERT_TRUE(output->waitForWrite());
    queue->push(named("phone"), EventQueue::Kind::Kept);  // the room there is
    const auto began = Steady::now();
    for (int i = 0; i < 3; ++i) {
        queue->push(named("token"), EventQueue::Kind::Kept);  // no room: 50 ms, then dropped
    }
    EXPECT_LT(Steady::now() - began, 5s);
    EXPECT_EQ(queue->dropped(), 3u);
    output->open();
    ASSERT_TRUE(queue->drain(Deadline(realClock(), 10s)));
    EXPECT_EQ(output->lines(), (std::vector<std::string>{"first", "lost 3", "phone"}));
}

// Once a write fails, the queue is told once, takes nothing more, and no producer waits.
TEST(EventQueue, AGoneOutputEndsTheWritingAndFreesEveryProducer) {
    struct Gone {
        std::mutex mutex;
        std::condition_variable told;
        int count = 0;
    };
    // Shared with the writer thread, which may outlive the test.
    auto output = std::make_shared<GatedOutput>();
    auto gone = std::make_shared<Gone>();
    auto* queue = new EventQueue([output](const CliEvent& e) { output->write(e); },
                                 [gone] {
                                     std::lock_guard<std::mutex> lock(gone->mutex);
                                     ++gone->count;
                                     gone->told.notify_all();
                                 },
                                 1, std::chrono::hours(1));
    ASSERT_TRUE(queue->start());
    queue->push(named("first"), EventQueue::Kind::Kept);
    ASSERT_TRUE(output->waitForWrite());
    queue->push(named("second"), EventQueue::Kind::Kept);
    std::thread producer([&] { queue->push(named("third"), EventQueue::Kind::Kept); });
    output->breakDown();
    producer.join();  // returns although nothing more is ever written
    EXPECT_TRUE(queue->drain(Deadline(realClock(), 10s)));
    queue->push(named("fourth"), EventQueue::Kind::Kept);
    queue->pushState("A", state("A", "device"));
    std::unique_lock<std::mutex> lock(gone->mutex);
    // The writer tells after it has let the producers go: wait for it, then see that it told once.
    EXPECT_TRUE(gone->told.wait_for(lock, 10s, [&] { return gone->count > 0; }));
    lock.unlock();
    queue->push(named("fifth"), EventQueue::Kind::Kept);
    lock.lock();
    EXPECT_EQ(gone->count, 1);
    EXPECT_TRUE(output->lines().empty());
}

}  // namespace
}  // namespace kavori::cli

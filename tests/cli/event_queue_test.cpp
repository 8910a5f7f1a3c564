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
    auto* queue = new EventQueue([output](const CliEvent& e) { output->write(e); }, nullptr, 2);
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
    ASSERT_TRUE(queue->drain(Steady::now() + 10s));
    EXPECT_EQ(output->lines(), (std::vector<std::string>{"first", "lost 2", "adb_state A device",
                                                         "phone", "adb_state B offline",
                                                         "announcement", "token_disconnected"}));
}

// Once a write fails, the queue is told once, takes nothing more, and no producer waits.
TEST(EventQueue, AGoneOutputEndsTheWritingAndFreesEveryProducer) {
    auto output = std::make_shared<GatedOutput>();
    std::atomic<int> gone{0};
    auto* queue =
        new EventQueue([output](const CliEvent& e) { output->write(e); }, [&gone] { ++gone; }, 1);
    ASSERT_TRUE(queue->start());
    queue->push(named("first"), EventQueue::Kind::Kept);
    ASSERT_TRUE(output->waitForWrite());
    queue->push(named("second"), EventQueue::Kind::Kept);
    std::thread producer([&] { queue->push(named("third"), EventQueue::Kind::Kept); });
    output->breakDown();
    producer.join();  // returns although nothing more is ever written
    EXPECT_TRUE(queue->drain(Steady::now() + 10s));
    queue->push(named("fourth"), EventQueue::Kind::Kept);
    queue->pushState("A", state("A", "device"));
    EXPECT_EQ(gone.load(), 1);
    EXPECT_TRUE(output->lines().empty());
}

}  // namespace
}  // namespace kavori::cli

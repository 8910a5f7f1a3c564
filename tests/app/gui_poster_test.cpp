// Steps handed to the GUI thread from many threads at once.
#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/gui_poster.h"
#include "app_rig.h"

namespace kavori {
namespace {

TEST(GuiPoster, StepsFromManyThreadsRunOnTheGuiThreadEachThreadsInOrder) {
    QApplication& app = testing::testApplication();
    auto* anchor = new QObject(&app);  // lives to the end, as the window does
    const GuiPoster poster(anchor);
    constexpr int kThreads = 6;
    constexpr int kSteps = 2000;

    // Touched by the steps alone: any access off the GUI thread or out of order shows here.
    std::vector<std::vector<int>> seen(kThreads);
    int offGuiThread = 0;
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kSteps; ++i) {
                // Each step carries data made on its posting thread.
                auto payload = std::make_shared<std::vector<int>>(8, i);
                poster.post([&, t, payload] {
                    if (QThread::currentThread() != app.thread()) {
                        ++offGuiThread;
                    }
                    seen[t].push_back(payload->back());
                    done.fetch_add(1);
                });
            }
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.load() < kThreads * kSteps && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    for (std::thread& thread : posters) {
        thread.join();
    }
    QCoreApplication::processEvents();
    ASSERT_EQ(done.load(), kThreads * kSteps);
    EXPECT_EQ(offGuiThread, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kSteps)) << "thread " << t;
        for (int i = 0; i < kSteps; ++i) {
            ASSERT_EQ(seen[t][i], i) << "thread " << t << " step " << i;
        }
    }

    // A step posted by a step runs too, after it.
    std::vector<int> order;
    poster.post([&] {
        order.push_back(1);
        poster.post([&] { order.push_back(3); });
        order.push_back(2);
    });
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (order.size() < 3 && std::chrono::steady_clock::now() < later) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kavori

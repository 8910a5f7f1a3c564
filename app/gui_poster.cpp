#include "app/gui_poster.h"

#include <QCoreApplication>
#include <QEvent>
#include <deque>
#include <mutex>

namespace kavori {
namespace {

QEvent::Type wakeEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace

class GuiPoster::Receiver final : public QObject {
  public:
    explicit Receiver(QObject* anchor) : QObject(anchor) {}

    void post(std::function<void()> step) {
        // One wake-up takes every step waiting by then; the steps posted while it runs get the
        // next one. The event is made before the mutex is let go, so the GUI thread, which takes
        // the mutex before it looks at the event, is ordered after its making.
        QEvent* wake = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_steps.push_back(std::move(step));
            if (m_steps.size() == 1) {
                wake = new QEvent(wakeEventType());
            }
        }
        if (wake != nullptr) {
            QCoreApplication::postEvent(this, wake);
        }
    }

  protected:
    bool event(QEvent* event) override {
        std::deque<std::function<void()>> steps;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wake = event->type() == wakeEventType();
            if (wake) {
                steps.swap(m_steps);
            }
        }
        if (!wake) {
            return QObject::event(event);
        }
        for (std::function<void()>& step : steps) {
            step();
        }
        return true;
    }

  private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_steps;  // guarded by m_mutex
};

GuiPoster::GuiPoster(QObject* anchor) : m_receiver(new Receiver(anchor)) {}

void GuiPoster::post(std::function<void()> step) const {
    m_receiver->post(std::move(step));
}

}  // namespace kavori

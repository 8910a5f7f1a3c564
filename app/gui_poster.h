#pragma once

#include <QObject>
#include <functional>

namespace kavori {

// Hands work from any thread to the GUI thread. Steps run on the thread of `anchor` (the GUI
// thread), one at a time, in the order they were posted. post() never blocks.
//
// The steps wait in a queue of our own, under a standard mutex; Qt carries only a wake-up event,
// made while that mutex is held. So the hand-over of every step, and of the event itself, is
// ordered by that mutex, which the thread checkers see, and not only by Qt's own locking.
class GuiPoster {
  public:
    explicit GuiPoster(QObject* anchor);
    void post(std::function<void()> step) const;

  private:
    class Receiver;
    Receiver* m_receiver;  // a child of the anchor: lives as long as it (the whole run)
};

}  // namespace kavori

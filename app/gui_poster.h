#pragma once

#include <QObject>
#include <functional>

namespace kavori {

// Hands work from any thread to the GUI thread. Steps run on the thread of `anchor` (the GUI
// thread), one at a time, in the order they were posted. post() never blocks.
class GuiPoster {
  public:
    explicit GuiPoster(QObject* anchor) : m_anchor(anchor) {}
    void post(std::function<void()> step) const;

  private:
    QObject* m_anchor;  // lives for the whole run (a child of the main window)
};

}  // namespace kavori

#include "app/gui_poster.h"

#include <QMetaObject>

namespace kavori {

void GuiPoster::post(std::function<void()> step) const {
    // Queued calls to one receiver are delivered in posting order.
    QMetaObject::invokeMethod(m_anchor, std::move(step), Qt::QueuedConnection);
}

}  // namespace kavori

/*
 * Chooses the fonts for the window and table headers. headerFont starts from windowFont, which may
 * run again after its result became the application font: family, stretch and pixel size are set
 * outright, so nothing accumulates.
 */
#include "ui/window_font.h"

#include <QApplication>
#include <QFontDatabase>

namespace kavori {

QFont windowFont() {
    QFont font = QApplication::font();
#ifndef _WIN32
    const QStringList families = QFontDatabase().families();
    bool found = false;
    // Order is preference: the first installed family wins.
    for (const char* family : {"Liberation Sans", "Arial", "Nimbus Sans", "Helvetica"}) {
        if (families.contains(QString::fromLatin1(family))) {
            font.setFamily(QString::fromLatin1(family));
            found = true;
            break;
        }
    }
    if (!found) {
        font.setStretch(QFont::SemiCondensed);
    }
    font.setPixelSize(11);
#endif
    return font;
}

QFont headerFont() {
    QFont font = windowFont();
#ifndef _WIN32
    const QString narrow = font.family() + QStringLiteral(" Narrow");
    if (QFontDatabase().families().contains(narrow)) {
        font.setFamily(narrow);
    } else {
        // Replaces any SemiCondensed stretch from windowFont.
        font.setStretch(QFont::Condensed);
    }
#endif
    font.setBold(true);
    font.setWeight(75);
    return font;
}

}  // namespace kavori

/*
 * Composes the Qt style sheets of the buttons and the table as text. For a button,
 * buttonStyleSheet picks a filled and an outline block by look, and rule() wraps each in a
 * selector, one for rest and one for hover.
 */
#include "ui/style_sheets.h"

namespace kavori {
namespace {

struct FillColours {
    const char* background;
    const char* text;
    const char* border;
};

constexpr FillColours kOrange{"#ffa500", "#272f46", "#f67556"};
constexpr FillColours kDarkBlue{"#272f46", "#ffe0cc", "#272f46"};

// The three-argument arg() fills %1 to %3 in one pass with background, text and border colour.
QString filledBlock(const FillColours& c) {
    return QStringLiteral(
               "background-color:%1;\n"
               "color:%2;\n"
               "border-width:1px;\n"
               "border-style:solid;\n"
               "border-color:%3;\n"
               "border-radius:5px 5px 5px;\n"
               "font:bold;\n"
               "text-align:center;\n"
               "text-decoration:none;\n"
               "display:inline-block;\n")
        .arg(QLatin1String(c.background), QLatin1String(c.text), QLatin1String(c.border));
}

QString outlineBlock() {
    return QStringLiteral(
        "background:transparent;\n"
        "color:#272f46;\n"
        "border-width:1px;\n"
        "border-color:#272f46;\n"
        "border-radius:5px 5px 5px;\n"
        "font:bold;\n");
}

QString rule(const QString& selector, const QString& block) {
    return selector + QStringLiteral("{\n") + block + QStringLiteral("}\n");
}

}  // namespace

// The hover rule adds to the resting rule, so a declaration it does not repeat stays in force: an
// Accent button keeps text-align:center from its filled block under the pointer.
QString buttonStyleSheet(const QString& objectName, ButtonLook look) {
    const QString normal = QStringLiteral("#") + objectName;
    const QString hover = normal + QStringLiteral(":hover");
    switch (look) {
        case ButtonLook::Accent:
            return rule(normal, filledBlock(kOrange)) + rule(hover, outlineBlock());
        case ButtonLook::Dark:
            return rule(normal, filledBlock(kDarkBlue)) + rule(hover, outlineBlock());
        case ButtonLook::Toggle:
            return rule(normal, outlineBlock()) + rule(hover, filledBlock(kOrange));
    }
    // Reached only by a value outside the enumerators; the button then gets an empty sheet.
    return {};
}

// The alternate rule depends on the table having alternating row colours switched on. The selected
// rule comes last so that it wins over the equally specific alternate rule on a selected row.
QString tableStyleSheet() {
    return QStringLiteral(
        "#tableWidget{\n"
        "color:#ffe0cc;\n"
        "border:3px solid #323232;\n"
        "border-radius:5px 5px 5px;\n"
        "background-color:#323232;\n"
        "}\n"
        "QTableView::item{\n"
        "background-color:#363636;\n"
        "color:#ffe0cc;\n"
        "}\n"
        "QTableView::item:alternate{\n"
        "background-color:#323232;\n"
        "color:#ffe0cc;\n"
        "}\n"
        "QTableWidget::item:selected{\n"
        "background-color:#f67556;\n"
        "}\n");
}

}  // namespace kavori

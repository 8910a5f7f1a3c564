// Markup from outside in the status labels: shown as rich text, with nothing it names opened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>

#include "app_rig.h"
#include "open_watch.h"
#include "ui/inert_rich_text.h"
#include "ui/main_window_widgets.h"
#include "ui/style_sheets.h"

namespace kavori {
namespace {

// Whether `html`, read as rich text, holds `words` in bold.
bool holdsBold(const QString& html, const QString& words) {
    QTextDocument document;
    document.setHtml(html);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().text().contains(words) &&
                it.fragment().charFormat().fontWeight() >= QFont::Bold) {
                return true;
            }
        }
    }
    return false;
}

// Lets a label lay out, paint and take a pointer over it, as a user's screen would make it.
void showAndPaint(QWidget* window, QLabel* label) {
    window->show();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    label->adjustSize();
    label->grab();
    QTest::mouseMove(label, QPoint(5, 5));
    QCoreApplication::processEvents();
}

struct ResourceCase {
    const char* what;
    const char* markup;  // %1: the watched file's URL
};

// Each names a regular file; a plain QLabel opens each of them (checked below, so that the watch
// is known to see what it should).
const ResourceCase kCases[] = {
    {"an image", R"(<b>Khuyến mãi</b> hôm nay<br><img src="%1">)"},
    {"an image by a bare path", R"(<b>Khuyến mãi</b><img src="%2" width="4" height="4">)"},
    {"a style sheet", R"(<html><head><link rel="stylesheet" type="text/css" href="%1"></head>)"
                      R"(<body><b>Khuyến mãi</b> <i>mới</i></body></html>)"},
    {"a table's background",
     R"(<table background="%1"><tr><td><b>Khuyến mãi</b></td></tr></table>)"},
    {"a cell's background",
     R"(<table><tr><td background="%1"><b>Khuyến mãi</b></td></tr></table>)"},
    {"a body's background", R"(<body background="%1"><b>Khuyến mãi</b></body>)"},
    {"a style's background image",
     R"x(<p style="background-image:url(%1)"><b>Khuyến mãi</b> <font color="blue">xanh</font></p>)x"},
};

TEST(InertRichText, MarkupIsShownWithNothingItNamesOpened) {
    testing::testApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int index = 0;
    for (const ResourceCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // A file of its own for each case: Qt keeps what it loaded once.
        const QString path = folder.filePath(QStringLiteral("named-%1.png").arg(index++));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("not really a picture\n");
        }
        const QString markup = QString::fromUtf8(c.markup)
                                   .replace("%1", QUrl::fromLocalFile(path).toString())
                                   .replace("%2", path);
        testing::OpenWatch watch;
        ASSERT_TRUE(watch.watch(path.toStdString()));

        // The label as the window builds it, with the text as the watchers set it.
        MainWindowWidgets w;
        auto* window = new QMainWindow;
        buildMainWindow(w, window);
        showLabelText(w.label, markup.toStdString());
        showAndPaint(window, w.label);
        QToolTip::showText(w.label->mapToGlobal(QPoint(5, 5)), w.label->toolTip(), w.label);
        QCoreApplication::processEvents();
        QToolTip::hideText();
        EXPECT_EQ(watch.opened(), std::vector<std::string>{});

        // Still rich text, bold where the markup is bold; the tooltip holds it as plain text.
        EXPECT_TRUE(Qt::mightBeRichText(w.label->text()));
        EXPECT_TRUE(holdsBold(w.label->text(), QStringLiteral("Khuyến mãi")))
            << w.label->text().toStdString();
        EXPECT_EQ(w.label->textFormat(), Qt::AutoText);
        EXPECT_EQ(w.label->objectName(), "label");
        EXPECT_EQ(w.label->styleSheet(), QString::fromLatin1(kAnnouncementLabelStyleSheet));
        QTextDocument tip;
        tip.setHtml(w.label->toolTip());
        EXPECT_EQ(tip.toPlainText(), markup);

        // A plain label of Qt's own, given the same text, opens the file.
        auto* plain = new QLabel;
        plain->setText(markup);
        showAndPaint(plain, plain);
        EXPECT_NE(watch.opened(), std::vector<std::string>{});
        delete plain;
        delete window;
    }
}

TEST(InertRichText, TextsThatNameNothingStayAsTheyAre) {
    testing::testApplication();
    for (const char* text : {"Bảo trì lúc <b>22h</b>", "2.5", "a <b>b</b>\nc", "<table><tr><td>x",
                             "<a href=\"file:///etc/passwd\">link</a>", "x < y > z"}) {
        EXPECT_EQ(inertLabelText(QString::fromUtf8(text)), QString::fromUtf8(text)) << text;
    }
    // A tooltip of plain text stays as it is.
    EXPECT_EQ(plainToolTip("plain\ntext"), "plain\ntext");
}

}  // namespace
}  // namespace kavori

// The window as a user sees it, built offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <set>
#include <thread>

#include "app/ui_mainwindow.h"
#include "app_rig.h"
#include "base/threads.h"
#include "diagnostic_capture.h"

namespace kavori {
namespace {

// The relays of these tests listen on loopback, whatever the host name resolves to.
// A built window; like every controller in the tests it is kept alive to the end of the process.
struct Window {
    // Window has no destructor and neither pointer is deleted, so ui stays usable after the local
    // Window is gone. RowShowsValueTexts relies on this: its detached thread keeps using ui.
    QMainWindow* main = nullptr;
    Ui_MainWindow* ui = nullptr;
    // No service, no token file: the watchers that setupUi starts find nothing to do.
    explicit Window(std::shared_ptr<Environment> env =
                        testing::quietEnvironment(std::make_shared<testing::ManualClock>())) {
        // Qt requires the application object before the first widget, so this call must stay ahead
        // of new QMainWindow.
        testing::testApplication();
        main = new QMainWindow;
        ui = new Ui_MainWindow(std::move(env));
        ui->setupUi(main);
    }
};

// Parses "selector{prop:value;...}" rules into selector -> ordered (property, value) pairs, so the
// comparison ignores whitespace and line breaks but keeps the declarations' order.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> parseSheet(
    const QString& sheet) {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> rules;
    // Each piece is one rule without its closing brace: "#x{color:red;}" gives "#x{color:red;".
    // Line breaks after the last brace form a blank piece, which the check below drops. Nested
    // braces are not supported.
    const QStringList blocks = sheet.split('}', Qt::SkipEmptyParts);
    for (const QString& block : blocks) {
        if (block.trimmed().isEmpty()) {
            continue;
        }
        const QString selector = block.section('{', 0, 0).trimmed();
        std::vector<std::pair<std::string, std::string>> declarations;
        for (const QString& d : block.section('{', 1).split(';', Qt::SkipEmptyParts)) {
            if (d.trimmed().isEmpty()) {
                continue;
            }
            // Only the first colon separates property from value, so a value that contains a colon
            // stays whole. simplified() also collapses inner runs of whitespace, so "3px   solid"
            // compares equal to "3px solid".
            declarations.emplace_back(d.section(':', 0, 0).trimmed().toStdString(),
                                      d.section(':', 1).simplified().toStdString());
        }
        rules.emplace_back(selector.toStdString(), declarations);
    }
    return rules;
}

using Decls = std::vector<std::pair<std::string, std::string>>;
// The entries follow the order of the declarations in the style sheet, since comparing two Decls
// compares them position by position. Moving a declaration in the sheet means moving it here too.
Decls filled(const char* bg, const char* text, const char* border) {
    return {{"background-color", bg},   {"color", text},          {"border-width", "1px"},
            {"border-style", "solid"},  {"border-color", border}, {"border-radius", "5px 5px 5px"},
            {"font", "bold"},           {"text-align", "center"}, {"text-decoration", "none"},
            {"display", "inline-block"}};
}
// The transparent look with dark text and border. It names "background" where filled() names
// "background-color"; the comparison is by text, so the two spellings are not interchangeable.
Decls outline() {
    return {{"background", "transparent"},    {"color", "#272f46"},
            {"border-width", "1px"},          {"border-color", "#272f46"},
            {"border-radius", "5px 5px 5px"}, {"font", "bold"}};
}

// Pins the window's static properties straight after setupUi, without showing it. Expected
// captions go through fromUtf8 because they contain Vietnamese letters that a Latin-1 reading
// would garble.
TEST(Window, TitleCaptionsAndObjectTree) {
    Window w;
    EXPECT_EQ(w.main->objectName(), "MainWindow");
    EXPECT_EQ(w.main->windowTitle(), QString::fromUtf8("TORVEL - TOOL KẾT NỐI PHONE THUÊ"));
    EXPECT_EQ(w.main->size(), QSize(750, 300));
    EXPECT_EQ(w.main->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(w.main->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(w.main->styleSheet(), "background-color :#c7c9c6;");
    EXPECT_EQ(w.main->centralWidget(), w.ui->centralwidget);
    EXPECT_EQ(w.main->statusBar(), w.ui->statusbar);
    EXPECT_TRUE(w.ui->label->text().isEmpty());
    EXPECT_TRUE(w.ui->label_2->text().isEmpty());
    EXPECT_EQ(w.ui->label->styleSheet(), "color:red;\nfont:bold;");
    EXPECT_EQ(w.ui->label_2->styleSheet(), "color:green;\nfont:bold;");
    EXPECT_EQ(w.ui->label->textFormat(), Qt::AutoText);

    // Buttons in the side panel, top to bottom, with the spacer between the third and fourth.
    const struct {
        QPushButton* button;
        const char* name;
        const char* caption;
    } buttons[] = {{w.ui->pushButton_35, "pushButton_35", "LOAD TOKEN"},
                   {w.ui->pushButton_38, "pushButton_38", "KẾT NỐI SCREENDECK"},
                   {w.ui->pushButton_36, "pushButton_36", "NHẬP TOKEN"},
                   {w.ui->pushButton_40, "pushButton_40", "HỖ TRỢ"},
                   {w.ui->pushButton_39, "pushButton_39", "THUÊ THÊM PHONE"},
                   {w.ui->pushButton_37, "pushButton_37", "ĐÓNG TOOL"}};
    QVBoxLayout* panel = w.ui->verticalLayout;
    // Six buttons and one spacer. The test stops here on another count, because itemAt returns
    // null past the end and the loop below dereferences its result.
    ASSERT_EQ(panel->count(), 7);
    int index = 0;
    for (const auto& b : buttons) {
        // index counts layout items, not buttons. Before the fourth button it is 3, the spacer's
        // place; the post-increment steps over it, so that button is expected at item 4 and the
        // last one at item 6.
        if (index == 3) {
            QSpacerItem* spacer = panel->itemAt(index++)->spacerItem();
            // spacerItem() returns null when the item holds a widget, so this must stop the test
            // before the size checks.
            ASSERT_NE(spacer, nullptr);
            EXPECT_EQ(spacer->sizeHint(), QSize(20, 138));
            EXPECT_EQ(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
            EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        }
        EXPECT_EQ(panel->itemAt(index++)->widget(), b.button) << b.name;
        EXPECT_EQ(b.button->objectName(), b.name);
        EXPECT_EQ(b.button->text(), QString::fromUtf8(b.caption));
        EXPECT_EQ(b.button->minimumSize(), QSize(150, 21)) << b.name;
        // A layout installed on a widget makes that widget the parent of what it manages. With the
        // shared parent, hiding ui->widget hides all six buttons, which the toggle test depends
        // on.
        EXPECT_EQ(b.button->parentWidget(), w.ui->widget) << b.name;
    }
    EXPECT_EQ(panel->spacing(), 5);
    EXPECT_FALSE(w.ui->pushButton_38->autoDefault());
    EXPECT_FALSE(w.ui->pushButton_38->isDefault());
    EXPECT_FALSE(w.ui->pushButton_38->isFlat());
    EXPECT_TRUE(w.ui->pushButton_41->isCheckable());
    EXPECT_TRUE(w.ui->pushButton_41->isChecked());
    EXPECT_EQ(w.ui->pushButton_41->minimumSize(), QSize(0, 21));
    EXPECT_TRUE(w.ui->pushButton_41->text().isEmpty());

    // Layout spacing and stretch factors.
    EXPECT_EQ(w.ui->verticalLayout_3->spacing(), 1);
    EXPECT_EQ(w.ui->verticalLayout_2->spacing(), 1);
    EXPECT_EQ(w.ui->horizontalLayout->spacing(), 0);
    // Stretch factors are relative shares within one layout, so 2 against 50 and 1 against 10 are
    // ratios, not pixel sizes.
    EXPECT_EQ(w.ui->horizontalLayout_2->stretch(0), 2);
    EXPECT_EQ(w.ui->horizontalLayout_2->stretch(1), 50);
    EXPECT_EQ(w.ui->horizontalLayout->stretch(0), 1);
    EXPECT_EQ(w.ui->horizontalLayout->stretch(1), 10);
    // findChild searches the whole tree by object name. It asks for QObject because the list mixes
    // widgets with layouts, and layouts are not widgets.
    for (const char* name :
         {"centralwidget", "gridLayout_3", "verticalLayout_3", "horizontalLayout_2",
          "verticalLayout_2", "label", "label_2", "horizontalLayout", "widget", "gridLayout_2",
          "verticalLayout", "widget_2", "gridLayout", "tableWidget", "statusbar",
          "pushButton_41"}) {
        EXPECT_NE(w.main->findChild<QObject*>(name), nullptr) << name;
    }
}

// Compares each button's sheet with a normal rule followed by a :hover rule. The two accent
// buttons and the four dark ones turn into the outline on hover, while pushButton_41 does the
// reverse: outline at rest, accent fill on hover.
TEST(Window, ButtonStyleSheetsHoldTheirTwoRules) {
    Window w;
    // Each triple holds background, text and border colour, in the order in which filled() takes
    // them.
    const char* accent[] = {"#ffa500", "#272f46", "#f67556"};
    const char* dark[] = {"#272f46", "#ffe0cc", "#272f46"};
    const struct {
        QPushButton* button;
        Decls normal;
        Decls hover;
    } cases[] = {
        {w.ui->pushButton_35, filled(accent[0], accent[1], accent[2]), outline()},
        {w.ui->pushButton_37, filled(accent[0], accent[1], accent[2]), outline()},
        {w.ui->pushButton_38, filled(dark[0], dark[1], dark[2]), outline()},
        {w.ui->pushButton_36, filled(dark[0], dark[1], dark[2]), outline()},
        {w.ui->pushButton_40, filled(dark[0], dark[1], dark[2]), outline()},
        {w.ui->pushButton_39, filled(dark[0], dark[1], dark[2]), outline()},
        {w.ui->pushButton_41, outline(), filled(accent[0], accent[1], accent[2])},
    };
    for (const auto& c : cases) {
        const std::string name = "#" + c.button->objectName().toStdString();
        auto rules = parseSheet(c.button->styleSheet());
        // The rules are read by index below, so a sheet with another number of rules has to end
        // the test here.
        ASSERT_EQ(rules.size(), 2u) << name;
        EXPECT_EQ(rules[0].first, name);
        EXPECT_EQ(rules[0].second, c.normal) << name;
        EXPECT_EQ(rules[1].first, name + ":hover");
        EXPECT_EQ(rules[1].second, c.hover) << name;
    }
}

// Pins the table's configuration before any row is added: headers, sorting, selection, scrolling
// and the four rules of its style sheet.
TEST(Window, DeviceTableSettings) {
    Window w;
    QTableWidget* t = w.ui->tableWidget;
    ASSERT_EQ(t->columnCount(), 4);
    EXPECT_EQ(t->rowCount(), 0);
    const struct {
        const char* text;
        int width;
    } headers[] = {{"THIẾT BỊ", 240}, {"IP", 130}, {"HẠN DÙNG", 100}, {"TRẠNG THÁI", 50}};
    for (int c = 0; c < 4; ++c) {
        QTableWidgetItem* item = t->horizontalHeaderItem(c);
        // horizontalHeaderItem returns null for a column whose header was never set, and the next
        // lines dereference the pointer.
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), QString::fromUtf8(headers[c].text));
        EXPECT_TRUE(item->font().bold());
        // bold() is also true for weights a little below bold, so the exact weight is checked as
        // well.
        EXPECT_EQ(item->font().weight(), 75);
        if (c < 3) {  // the last section stretches to fill the table
            EXPECT_EQ(t->columnWidth(c), headers[c].width) << c;
        }
    }
    EXPECT_TRUE(t->isSortingEnabled());
    EXPECT_EQ(t->selectionMode(), QAbstractItemView::MultiSelection);
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(t->alternatingRowColors());
    EXPECT_EQ(t->dragDropMode(), QAbstractItemView::NoDragDrop);
    EXPECT_EQ(t->defaultDropAction(), Qt::CopyAction);
    EXPECT_EQ(t->textElideMode(), Qt::ElideMiddle);
    EXPECT_TRUE(t->wordWrap());
    EXPECT_TRUE(t->showGrid());
    EXPECT_EQ(t->gridStyle(), Qt::SolidLine);
    EXPECT_TRUE(t->isCornerButtonEnabled());
    EXPECT_EQ(t->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(t->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(t->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(t->frameShape(), QFrame::VLine);
    EXPECT_EQ(t->frameShadow(), QFrame::Plain);
    EXPECT_TRUE(t->horizontalHeader()->stretchLastSection());
    EXPECT_TRUE(t->horizontalHeader()->cascadingSectionResizes());
    EXPECT_EQ(t->horizontalHeader()->defaultSectionSize(), 100);
    EXPECT_TRUE(t->horizontalHeader()->isSortIndicatorShown());
    EXPECT_FALSE(t->verticalHeader()->stretchLastSection());
    EXPECT_TRUE(t->verticalHeader()->cascadingSectionResizes());
    EXPECT_TRUE(t->verticalHeader()->isSortIndicatorShown());
    // A fresh QTableWidget supplies the expected value, so the check follows Qt's own default
    // instead of spelling out the triggers.
    EXPECT_EQ(t->editTriggers(), QTableWidget().editTriggers());  // the defaults stay

    auto rules = parseSheet(t->styleSheet());
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].first, "#tableWidget");
    // The parentheses around the expected value are needed: the preprocessor does not treat braces
    // as grouping, so the commas inside would split it into extra macro arguments.
    EXPECT_EQ(rules[0].second, (Decls{{"color", "#ffe0cc"},
                                      {"border", "3px solid #323232"},
                                      {"border-radius", "5px 5px 5px"},
                                      {"background-color", "#323232"}}));
    EXPECT_EQ(rules[1],
              (std::make_pair(std::string("QTableView::item"),
                              Decls{{"background-color", "#363636"}, {"color", "#ffe0cc"}})));
    EXPECT_EQ(rules[2],
              (std::make_pair(std::string("QTableView::item:alternate"),
                              Decls{{"background-color", "#323232"}, {"color", "#ffe0cc"}})));
    EXPECT_EQ(rules[3], (std::make_pair(std::string("QTableWidget::item:selected"),
                                        Decls{{"background-color", "#f67556"}})));
}

// Clicks the toggle twice to hide and show the panel, then presses one of the buttons to see that
// it is still connected after having been hidden.
TEST(Window, ToggleHidesAndShowsTheSidePanelWhoseButtonsStillWork) {
    auto env = testing::quietEnvironment(std::make_shared<testing::ManualClock>());
    auto opened = std::make_shared<std::atomic<int>>(0);
    // The path is copied into the lambda instead of capturing env. A captured shared_ptr to env,
    // stored in env's own member, would form a cycle and keep the environment alive for good.
    env->openDocument = [opened, file = env->tokenFile](const std::string& path) {
        // One counter checks both the path and the number of calls: a single call with the token
        // file gives 1, two such calls give 2, and a single call with another path gives 100.
        opened->fetch_add(path == file ? 1 : 100);
    };
    Window w(env);
    // isVisible() is false for every child until the top-level window is shown, so the checks
    // below would mean nothing without this.
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main));
    EXPECT_TRUE(w.ui->widget->isVisible());
    // The button starts out checked, so the first click unchecks it and hides the panel, and the
    // second restores both.
    QTest::mouseClick(w.ui->pushButton_41, Qt::LeftButton);
    EXPECT_FALSE(w.ui->pushButton_41->isChecked());
    EXPECT_FALSE(w.ui->widget->isVisible());
    QTest::mouseClick(w.ui->pushButton_41, Qt::LeftButton);
    EXPECT_TRUE(w.ui->widget->isVisible());
    // "NHẬP TOKEN", shown again, still reaches its handler: the token file is opened once.
    QTest::mouseClick(w.ui->pushButton_36, Qt::LeftButton);
    // eventually() sleeps between polls without running Qt's event loop, so it can only see a call
    // made during the click itself or on another thread.
    EXPECT_TRUE(testing::eventually([&] { return opened->load() != 0; }));
    EXPECT_EQ(opened->load(), 1);
}

// Adds rows from six threads to a table that sorts itself, then checks that the four cells of each
// row still belong together, that no row is lost or doubled, and that the order holds.
TEST(Window, RowsFromManyThreadsStayWholeWhileSorted) {
    Window w;
    QTableWidget* t = w.ui->tableWidget;
    // With an active sort column, setting an item there can move its row at once. Cells written
    // afterwards by the old row number would then land in another row, which is the case this test
    // provokes.
    t->sortByColumn(0, Qt::AscendingOrder);  // as if the user clicked "THIẾT BỊ"
    constexpr int kThreads = 6;
    constexpr int kRows = 40;
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
        threads.emplace_back([&, th] {
            for (int r = 0; r < kRows; ++r) {
                // For th 2 and r 5 the id is "2-5" and the row reads "name-35-2-5", "ip-2-5", "5",
                // "st-2-5". The id appears in the name, endpoint and status, so cells mixed from
                // two rows are noticed.
                const std::string id = std::to_string(th) + "-" + std::to_string(r);
                // Names sort in another order than the endpoints, so a split row would show.
                w.ui->threAdRow("name-" + std::to_string(kRows - r) + "-" + id, "ip-" + id,
                                std::to_string(r), "st-" + id);
            }
        });
    }
    // This thread handles no events while it joins, so threAdRow must not wait for it, or both
    // would hang. Anything queued for this thread is processed in the qWaitFor below.
    for (auto& th : threads) {
        th.join();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->rowCount() == kThreads * kRows; }, 10000));
    std::set<QString> endpoints;
    for (int row = 0; row < t->rowCount(); ++row) {
        for (int c = 0; c < 4; ++c) {
            // item() returns null for a cell that was never filled, so this guards the
            // dereferences that follow.
            ASSERT_NE(t->item(row, c), nullptr) << "empty cell at " << row << "," << c;
        }
        const QString ip = t->item(row, 1)->text();
        // Dropping the three characters of "ip-" turns "ip-2-5" into "2-5"; section('-', 1) then
        // leaves "5", the number given as the third cell.
        const QString id = ip.mid(3);
        EXPECT_TRUE(t->item(row, 0)->text().endsWith("-" + id));
        EXPECT_EQ(t->item(row, 2)->text(), id.section('-', 1));
        EXPECT_EQ(t->item(row, 3)->text(), "st-" + id);
        endpoints.insert(ip);
    }
    // A doubled row together with a lost one would still give 240 rows, but fewer distinct
    // endpoints.
    EXPECT_EQ(endpoints.size(), static_cast<size_t>(kThreads * kRows));
    for (int row = 1; row < t->rowCount(); ++row) {
        // The order is that of text, not of numbers: "name-10-..." comes before "name-9-...".
        EXPECT_LE(t->item(row - 1, 0)->text(), t->item(row, 0)->text());
    }
}

// A record's expiry and status reach their cells as the texts of their JSON values.
TEST(Window, RowShowsValueTexts) {
    auto env = testing::quietEnvironment(std::make_shared<testing::ManualClock>());
    env->resolver = std::make_shared<FixedAddressResolver>("127.0.0.1");
    Window w(env);
    // Rows then stay in the order in which they are added, so row 0 is the first record and row 1
    // the second.
    w.ui->tableWidget->setSortingEnabled(false);
    // nlohmann::json reads a list whose elements are all pairs starting with a string as an
    // object, hence the outer {"data": ...}. The records have seven elements each, so they remain
    // arrays.
    const nlohmann::json reply = {{"data",
                                   {{0, "a", "b", "c", "127.0.0.1:9", 3, 2.5},
                                    {1, "z", "x", "y", "127.0.0.1:9", "2026-12-31", nullptr}}}};
    // start_proxy does not return while it serves, so the thread is detached rather than joined.
    // It captures the ui pointer and a copy of reply because the test's locals end first.
    startDetached("relay-group", [ui = w.ui, reply] {
        ui->start_proxy(LookupResult::fromDocument(reply), "tok");  // serves for the run
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui->tableWidget->rowCount() == 2; }, 5000));
    // The name cell joins elements 2, 3 and 1 of the record, counted from 0: "b", "c" and "a".
    // Elements 5 and 6 supply the expiry and status cells.
    EXPECT_EQ(w.ui->tableWidget->item(0, 0)->text(), "b-c-a");
    EXPECT_EQ(w.ui->tableWidget->item(0, 2)->text(), "3");
    EXPECT_EQ(w.ui->tableWidget->item(0, 3)->text(), "2.5");
    // A string shows without its JSON quotes, while a null shows as the word null rather than as
    // an empty cell.
    EXPECT_EQ(w.ui->tableWidget->item(1, 2)->text(), "2026-12-31");
    EXPECT_EQ(w.ui->tableWidget->item(1, 3)->text(), "null");
}

TEST(Window, SelectionTogglesRowByRowAndEditsStayInTheTable) {
    Window w;
    QTableWidget* t = w.ui->tableWidget;
    // Sorting is off so that "a" stays in row 0 and "b" in row 1, whatever is clicked or edited
    // later.
    t->setSortingEnabled(false);
    w.ui->threAdRow("a", "127.0.0.1:1", "1", "1");
    w.ui->threAdRow("b", "127.0.0.1:2", "2", "2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->rowCount() == 2; }, 5000));
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main));
    auto clickRow = [&](int row) {
        // The cells are drawn on the viewport, and visualItemRect gives coordinates relative to
        // it, so the click goes there and not to the table widget.
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {},
                          t->visualItemRect(t->item(row, 0)).center());
    };
    auto selected = [&] {
        // A set makes the comparison independent of the order in which selectedRows() lists the
        // rows.
        std::set<int> rows;
        for (const QModelIndex& index : t->selectionModel()->selectedRows()) {
            rows.insert(index.row());
        }
        return rows;
    };
    // With multi-selection a plain click toggles one row and leaves the others: the selection goes
    // from {0} to {0, 1}, and the second click on row 0 leaves {1}.
    clickRow(0);
    clickRow(1);
    EXPECT_EQ(selected(), (std::set<int>{0, 1}));
    clickRow(0);
    EXPECT_EQ(selected(), (std::set<int>{1}));
    t->item(1, 1)->setText("10.0.0.9:7");
    EXPECT_EQ(t->item(1, 1)->text(), "10.0.0.9:7");
    EXPECT_EQ(t->item(1, 0)->text(), "b");
}

TEST(Window, ImagesAreLookedUpUnderTheWorkingDirectory) {
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the temporary directories are removed. No ASSERT stands between the first change and
    // the restore, so no early return can skip it.
    const QString before = QDir::currentPath();
    QTemporaryDir withImages;
    QTemporaryDir withoutImages;
    ASSERT_TRUE(QDir(withImages.path()).mkpath("bin/img"));
    const QString source = QStringLiteral(KAVORI_BUILD_DIR "/bin/img/");
    for (const char* file : {"icon.ico", "1f63c6356a82ae8b06a1e4fd81028c48.jpg"}) {
        ASSERT_TRUE(QFile::copy(source + file, withImages.path() + "/bin/img/" + file)) << file;
    }
    // setupUi runs inside the Window constructor, so the directory must be changed before each
    // window is built.
    QDir::setCurrent(withImages.path());
    Window found;
    QDir::setCurrent(withoutImages.path());
    Window missing;
    QDir::setCurrent(before);
    // An icon made from a file name does not count as null even when the file is missing, so the
    // test asks for a pixmap, which forces the image to load.
    auto shows = [](const QIcon& icon) { return !icon.pixmap(QSize(16, 16)).isNull(); };
    EXPECT_TRUE(shows(found.main->windowIcon()));
    EXPECT_TRUE(shows(found.ui->pushButton_41->icon()));
    EXPECT_FALSE(shows(missing.main->windowIcon()));
    EXPECT_FALSE(shows(missing.ui->pushButton_41->icon()));
    // Nothing else changes without the images.
    EXPECT_EQ(missing.main->windowTitle(), found.main->windowTitle());
    EXPECT_EQ(missing.ui->tableWidget->columnCount(), 4);
}

// Every caption fits its button and every header its section, in the window as it opens.
TEST(WindowLook, EveryCaptionAndHeaderTextFits) {
    Window w;
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main));
    // Handles pending layout requests now, so that the widths read below are the final ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QPushButton* button : {w.ui->pushButton_35, w.ui->pushButton_38, w.ui->pushButton_36,
                                w.ui->pushButton_40, w.ui->pushButton_39, w.ui->pushButton_37}) {
        // Measured with the button's own font, which includes the bold set by its style sheet. Of
        // the 6 pixels added below, 2 are the borders and 4 are spare.
        const int text = button->fontMetrics().horizontalAdvance(button->text());
        // The style sheet's 1-px border on each side, and a little air.
        EXPECT_LE(text + 6, button->width()) << button->text().toStdString() << " needs " << text
                                             << " in " << button->font().toString().toStdString();
    }
    QHeaderView* header = w.ui->tableWidget->horizontalHeader();
    for (int column = 0; column < 4; ++column) {
        const QTableWidgetItem* item = w.ui->tableWidget->horizontalHeaderItem(column);
        // The header item carries its own bold font, so the text is measured with that rather than
        // with the header's font, which could give a narrower result.
        const int text = QFontMetrics(item->font()).horizontalAdvance(item->text());
        // Room for the text within the section's margins.
        const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        // The margin counts twice, once for each side. Sizes are read after the window is shown,
        // when the stretched last section has its real width.
        EXPECT_LE(text + 2 * margin, header->sectionSize(column))
            << item->text().toStdString() << " needs " << text << " in "
            << header->sectionSize(column);
    }
}

}  // namespace
}  // namespace kavori

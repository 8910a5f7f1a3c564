/*
 * Builds the main window's widget tree, then fills in its texts. buildMainWindow creates the
 * widgets, layouts and styles and stores their pointers in the caller's MainWindowWidgets;
 * translateMainWindow works through those pointers, so it must run second. The tree is a top row
 * (toggle button beside two labels) above a body row (button column beside the table). Object
 * names carry weight here, because the button and table style sheets select by them: a name and
 * its sheet must agree.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QIcon>

#include "ui/main_window_widgets.h"
#include "ui/style_sheets.h"
#include "ui/window_font.h"

namespace kavori {
namespace {

// Both image paths are relative, so they resolve against the process's working directory, not the
// folder of the executable.
constexpr char kWindowIconFile[] = "./bin/img/icon.ico";
constexpr char kToggleImageFile[] = "bin/img/1f63c6356a82ae8b06a1e4fd81028c48.jpg";

// The object name must be set before the style sheet, which is built from it: "pushButton_35"
// yields the selectors "#pushButton_35" and "#pushButton_35:hover". The parent owns the returned
// button.
QPushButton* makeActionButton(QWidget* parent, const char* objectName, ButtonLook look) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setMinimumSize(QSize(150, 21));
    button->setStyleSheet(buttonStyleSheet(button->objectName(), look));
    return button;
}

QIcon fileIcon(const char* path) {
    QIcon icon;
    // The empty QSize leaves the size to the image file itself. Only the Normal/Off image is
    // registered; QIcon falls back to it for other states, such as the checked toggle button.
    icon.addFile(QString::fromUtf8(path), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

void setUpTable(QTableWidget* table) {
    // tableStyleSheet() selects "#tableWidget", so renaming the table here would drop its border
    // and background colours.
    table->setObjectName(QStringLiteral("tableWidget"));
    // The column count comes first, since QTableWidget ignores a header item for a column that
    // does not exist yet.
    table->setColumnCount(4);
    const QFont font = headerFont();
    for (int column = 0; column < 4; ++column) {
        // The header items start without text; translateMainWindow fetches them by column and
        // dereferences them, so each column needs one. The table takes ownership.
        auto* item = new QTableWidgetItem();
        item->setFont(font);
        table->setHorizontalHeaderItem(column, item);
    }
    table->setStyleSheet(tableStyleSheet());
    table->setFrameShape(QFrame::VLine);
    table->setFrameShadow(QFrame::Plain);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setDragDropMode(QAbstractItemView::NoDragDrop);
    table->setDefaultDropAction(Qt::CopyAction);
    table->setAlternatingRowColors(true);
    // With MultiSelection and SelectRows, a plain click toggles a whole row and leaves the other
    // selected rows alone.
    table->setSelectionMode(QAbstractItemView::MultiSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setTextElideMode(Qt::ElideMiddle);
    table->setShowGrid(true);
    table->setGridStyle(Qt::SolidLine);
    table->setWordWrap(true);
    table->setCornerButtonEnabled(true);
    table->horizontalHeader()->setCascadingSectionResizes(true);
    table->horizontalHeader()->setDefaultSectionSize(100);
    table->horizontalHeader()->setSortIndicatorShown(true);
    // The last column takes the width left over, whatever width is set for it later.
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setCascadingSectionResizes(true);
    table->verticalHeader()->setSortIndicatorShown(true);
    table->verticalHeader()->setStretchLastSection(false);
}

}  // namespace

void buildMainWindow(MainWindowWidgets& w, QMainWindow* MainWindow) {
    // A name the caller has already given the window is kept.
    if (MainWindow->objectName().isEmpty()) {
        MainWindow->setObjectName(QStringLiteral("MainWindow"));
    }
    MainWindow->resize(750, 300);
    // The buttons' style sheets resolve their bold font against the application's font, so the
    // window's font is set there (the tool has this one window).
    QApplication::setFont(windowFont());
    MainWindow->setFocusPolicy(Qt::NoFocus);
    MainWindow->setWindowIcon(fileIcon(kWindowIconFile));
    // This sheet has no selector, so it also reaches the child widgets; those with a sheet of
    // their own override it there.
    MainWindow->setStyleSheet(QString::fromLatin1(kMainWindowStyleSheet));
    MainWindow->setToolButtonStyle(Qt::ToolButtonIconOnly);

    w.centralwidget = new QWidget(MainWindow);
    w.centralwidget->setObjectName(QStringLiteral("centralwidget"));
    w.gridLayout_3 = new QGridLayout(w.centralwidget);
    w.gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
    // Created without a parent: the layout gets its owner when it is added to gridLayout_3 near
    // the end.
    w.verticalLayout_3 = new QVBoxLayout();
    w.verticalLayout_3->setSpacing(1);
    w.verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));

    w.horizontalLayout_2 = new QHBoxLayout();
    w.horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    w.pushButton_41 = new QPushButton(w.centralwidget);
    w.pushButton_41->setObjectName(QStringLiteral("pushButton_41"));
    // Unlike the action buttons, this one has no minimum width, so makeActionButton is not used.
    w.pushButton_41->setMinimumSize(QSize(0, 21));
    w.pushButton_41->setStyleSheet(
        buttonStyleSheet(w.pushButton_41->objectName(), ButtonLook::Toggle));
    w.pushButton_41->setIcon(fileIcon(kToggleImageFile));
    // Checkable must come before checked, because Qt ignores setChecked on a button that is not
    // checkable.
    w.pushButton_41->setCheckable(true);
    w.pushButton_41->setChecked(true);
    w.horizontalLayout_2->addWidget(w.pushButton_41);

    w.verticalLayout_2 = new QVBoxLayout();
    w.verticalLayout_2->setSpacing(1);
    w.verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    w.label = new QLabel(w.centralwidget);
    w.label->setObjectName(QStringLiteral("label"));
    w.label->setStyleSheet(QString::fromLatin1(kAnnouncementLabelStyleSheet));
    // A long text must not widen the window: the labels take the width they are given.
    w.label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    w.verticalLayout_2->addWidget(w.label);
    w.label_2 = new QLabel(w.centralwidget);
    w.label_2->setObjectName(QStringLiteral("label_2"));
    w.label_2->setStyleSheet(QString::fromLatin1(kExpiryLabelStyleSheet));
    w.label_2->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    w.verticalLayout_2->addWidget(w.label_2);
    w.horizontalLayout_2->addLayout(w.verticalLayout_2);
    // Stretch factors go by item index and need the items in place: 0 is the toggle button, 1 the
    // label column. The split aims at 2:50, about 4% for the button, before minimum sizes apply.
    w.horizontalLayout_2->setStretch(0, 2);
    w.horizontalLayout_2->setStretch(1, 50);
    w.verticalLayout_3->addLayout(w.horizontalLayout_2);

    w.horizontalLayout = new QHBoxLayout();
    w.horizontalLayout->setSpacing(0);
    w.horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    w.widget = new QWidget(w.centralwidget);
    w.widget->setObjectName(QStringLiteral("widget"));
    w.gridLayout_2 = new QGridLayout(w.widget);
    w.gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    w.verticalLayout = new QVBoxLayout();
    w.verticalLayout->setSpacing(5);
    w.verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    w.pushButton_35 = makeActionButton(w.widget, "pushButton_35", ButtonLook::Accent);
    w.verticalLayout->addWidget(w.pushButton_35);
    w.pushButton_38 = makeActionButton(w.widget, "pushButton_38", ButtonLook::Dark);
    // Where the icon theme has no icon named "no", fromTheme returns an empty icon and the button
    // shows just its text.
    w.pushButton_38->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    w.pushButton_38->setAutoDefault(false);
    w.pushButton_38->setDefault(false);
    w.pushButton_38->setFlat(false);
    w.verticalLayout->addWidget(w.pushButton_38);
    w.pushButton_36 = makeActionButton(w.widget, "pushButton_36", ButtonLook::Dark);
    w.pushButton_36->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    w.verticalLayout->addWidget(w.pushButton_36);
    // The expanding spacer takes up the spare height, keeping three buttons at the top of the
    // column and three at the bottom.
    w.verticalSpacer = new QSpacerItem(20, 138, QSizePolicy::Minimum, QSizePolicy::Expanding);
    w.verticalLayout->addItem(w.verticalSpacer);
    w.pushButton_40 = makeActionButton(w.widget, "pushButton_40", ButtonLook::Dark);
    w.verticalLayout->addWidget(w.pushButton_40);
    w.pushButton_39 = makeActionButton(w.widget, "pushButton_39", ButtonLook::Dark);
    w.verticalLayout->addWidget(w.pushButton_39);
    w.pushButton_37 = makeActionButton(w.widget, "pushButton_37", ButtonLook::Accent);
    w.verticalLayout->addWidget(w.pushButton_37);
    w.gridLayout_2->addLayout(w.verticalLayout, 0, 0, 1, 1);
    w.horizontalLayout->addWidget(w.widget);

    w.widget_2 = new QWidget(w.centralwidget);
    w.widget_2->setObjectName(QStringLiteral("widget_2"));
    w.gridLayout = new QGridLayout(w.widget_2);
    w.gridLayout->setObjectName(QStringLiteral("gridLayout"));
    w.tableWidget = new QTableWidget(w.widget_2);
    setUpTable(w.tableWidget);
    w.gridLayout->addWidget(w.tableWidget, 0, 0, 1, 1);
    w.horizontalLayout->addWidget(w.widget_2);
    // At 750 px wide, a 1:10 split would give the button column about 68 px; the buttons' 150 px
    // minimum wins and the table gets the rest.
    w.horizontalLayout->setStretch(0, 1);
    w.horizontalLayout->setStretch(1, 10);
    w.verticalLayout_3->addLayout(w.horizontalLayout);

    w.gridLayout_3->addLayout(w.verticalLayout_3, 0, 0, 1, 1);
    // The window takes ownership of the central widget, and with it the layouts and widgets below.
    MainWindow->setCentralWidget(w.centralwidget);
    w.statusbar = new QStatusBar(MainWindow);
    w.statusbar->setObjectName(QStringLiteral("statusbar"));
    MainWindow->setStatusBar(w.statusbar);
}

// Needs the widgets and header items made by buildMainWindow; it creates none itself.
void translateMainWindow(MainWindowWidgets& w, QMainWindow* MainWindow) {
    // Looks the text up in the "MainWindow" context; without a matching translation the source
    // text comes back unchanged.
    auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text); };
    MainWindow->setWindowTitle(tr("TORVEL - TOOL KẾT NỐI PHONE THUÊ"));
    w.pushButton_35->setText(tr("LOAD TOKEN"));
    w.pushButton_38->setText(tr("KẾT NỐI SCREENDECK"));
    w.pushButton_36->setText(tr("NHẬP TOKEN"));
    w.pushButton_40->setText(tr("HỖ TRỢ"));
    w.pushButton_39->setText(tr("THUÊ THÊM PHONE"));
    w.pushButton_37->setText(tr("ĐÓNG TOOL"));
    // From here on the table keeps itself sorted, so setting a cell in the sort column can move
    // its row. Code that fills a row cell by cell must allow for that.
    w.tableWidget->setSortingEnabled(true);
    // One entry per column, in the order of setUpTable's header items. The first three widths add
    // up to 470 px; the last column is stretched, so its 50 does not fix the width shown.
    const struct {
        const char* text;
        int width;
    } columns[] = {{"THIẾT BỊ", 240}, {"IP", 130}, {"HẠN DÙNG", 100}, {"TRẠNG THÁI", 50}};
    for (int column = 0; column < 4; ++column) {
        w.tableWidget->horizontalHeaderItem(column)->setText(tr(columns[column].text));
        w.tableWidget->setColumnWidth(column, columns[column].width);
    }
}

}  // namespace kavori

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QIcon>

#include "app/ui_mainwindow.h"
#include "ui/style_sheets.h"
#include "ui/window_font.h"

namespace kavori {
namespace {

constexpr char kWindowIconFile[] = "./bin/img/icon.ico";
constexpr char kToggleImageFile[] = "bin/img/1f63c6356a82ae8b06a1e4fd81028c48.jpg";

QPushButton* makeActionButton(QWidget* parent, const char* objectName, ButtonLook look) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setMinimumSize(QSize(150, 21));
    button->setStyleSheet(buttonStyleSheet(button->objectName(), look));
    return button;
}

QIcon fileIcon(const char* path) {
    QIcon icon;
    icon.addFile(QString::fromUtf8(path), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

void setUpTable(QTableWidget* table) {
    table->setObjectName(QStringLiteral("tableWidget"));
    table->setColumnCount(4);
    const QFont font = headerFont();
    for (int column = 0; column < 4; ++column) {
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
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setCascadingSectionResizes(true);
    table->verticalHeader()->setSortIndicatorShown(true);
    table->verticalHeader()->setStretchLastSection(false);
}

}  // namespace

void Ui_MainWindow::setupUi(QMainWindow* MainWindow) {
    if (MainWindow->objectName().isEmpty()) {
        MainWindow->setObjectName(QStringLiteral("MainWindow"));
    }
    MainWindow->resize(750, 300);
    // The buttons' style sheets resolve their bold font against the application's font, so the
    // window's font is set there (the tool has this one window).
    QApplication::setFont(windowFont());
    MainWindow->setFocusPolicy(Qt::NoFocus);
    MainWindow->setWindowIcon(fileIcon(kWindowIconFile));
    MainWindow->setStyleSheet(QString::fromLatin1(kMainWindowStyleSheet));
    MainWindow->setToolButtonStyle(Qt::ToolButtonIconOnly);

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    gridLayout_3 = new QGridLayout(centralwidget);
    gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setSpacing(1);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    pushButton_41 = new QPushButton(centralwidget);
    pushButton_41->setObjectName(QStringLiteral("pushButton_41"));
    pushButton_41->setMinimumSize(QSize(0, 21));
    pushButton_41->setStyleSheet(buttonStyleSheet(pushButton_41->objectName(), ButtonLook::Toggle));
    pushButton_41->setIcon(fileIcon(kToggleImageFile));
    pushButton_41->setCheckable(true);
    pushButton_41->setChecked(true);
    horizontalLayout_2->addWidget(pushButton_41);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setSpacing(1);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    label = new QLabel(centralwidget);
    label->setObjectName(QStringLiteral("label"));
    label->setStyleSheet(QString::fromLatin1(kAnnouncementLabelStyleSheet));
    // A long text must not widen the window: the labels take the width they are given.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    verticalLayout_2->addWidget(label);
    label_2 = new QLabel(centralwidget);
    label_2->setObjectName(QStringLiteral("label_2"));
    label_2->setStyleSheet(QString::fromLatin1(kExpiryLabelStyleSheet));
    label_2->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    verticalLayout_2->addWidget(label_2);
    horizontalLayout_2->addLayout(verticalLayout_2);
    horizontalLayout_2->setStretch(0, 2);
    horizontalLayout_2->setStretch(1, 50);
    verticalLayout_3->addLayout(horizontalLayout_2);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(0);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    widget = new QWidget(centralwidget);
    widget->setObjectName(QStringLiteral("widget"));
    gridLayout_2 = new QGridLayout(widget);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setSpacing(5);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    pushButton_35 = makeActionButton(widget, "pushButton_35", ButtonLook::Accent);
    verticalLayout->addWidget(pushButton_35);
    pushButton_38 = makeActionButton(widget, "pushButton_38", ButtonLook::Dark);
    pushButton_38->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    pushButton_38->setAutoDefault(false);
    pushButton_38->setDefault(false);
    pushButton_38->setFlat(false);
    verticalLayout->addWidget(pushButton_38);
    pushButton_36 = makeActionButton(widget, "pushButton_36", ButtonLook::Dark);
    pushButton_36->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    verticalLayout->addWidget(pushButton_36);
    verticalSpacer = new QSpacerItem(20, 138, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    pushButton_40 = makeActionButton(widget, "pushButton_40", ButtonLook::Dark);
    verticalLayout->addWidget(pushButton_40);
    pushButton_39 = makeActionButton(widget, "pushButton_39", ButtonLook::Dark);
    verticalLayout->addWidget(pushButton_39);
    pushButton_37 = makeActionButton(widget, "pushButton_37", ButtonLook::Accent);
    verticalLayout->addWidget(pushButton_37);
    gridLayout_2->addLayout(verticalLayout, 0, 0, 1, 1);
    horizontalLayout->addWidget(widget);

    widget_2 = new QWidget(centralwidget);
    widget_2->setObjectName(QStringLiteral("widget_2"));
    gridLayout = new QGridLayout(widget_2);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    tableWidget = new QTableWidget(widget_2);
    setUpTable(tableWidget);
    gridLayout->addWidget(tableWidget, 0, 0, 1, 1);
    horizontalLayout->addWidget(widget_2);
    horizontalLayout->setStretch(0, 1);
    horizontalLayout->setStretch(1, 10);
    verticalLayout_3->addLayout(horizontalLayout);

    gridLayout_3->addLayout(verticalLayout_3, 0, 0, 1, 1);
    MainWindow->setCentralWidget(centralwidget);
    statusbar = new QStatusBar(MainWindow);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    MainWindow->setStatusBar(statusbar);

    m_gui = std::make_unique<GuiPoster>(MainWindow);

    Th_CheckTB();
    Th_ChecksOnGAU();

    retranslateUi(MainWindow);

    QObject::connect(pushButton_41, &QPushButton::clicked, widget, &QWidget::setVisible);
    // The click only hands the press to the load worker, which carries presses out in order.
    QObject::connect(pushButton_35, &QPushButton::clicked,
                     [this] { m_loadWorker.submit([this] { SetWord(); }); });
    QObject::connect(pushButton_38, &QPushButton::clicked, [this] { th_for(); });
    QObject::connect(pushButton_36, &QPushButton::clicked, [this] { Open_Token(); });
    QObject::connect(pushButton_40, &QPushButton::clicked, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_39, &QPushButton::clicked, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_37, &QPushButton::clicked, [this] { killer(); });
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow) {
    auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text); };
    MainWindow->setWindowTitle(tr("TORVEL - TOOL KẾT NỐI PHONE THUÊ"));
    pushButton_35->setText(tr("LOAD TOKEN"));
    pushButton_38->setText(tr("KẾT NỐI SCREENDECK"));
    pushButton_36->setText(tr("NHẬP TOKEN"));
    pushButton_40->setText(tr("HỖ TRỢ"));
    pushButton_39->setText(tr("THUÊ THÊM PHONE"));
    pushButton_37->setText(tr("ĐÓNG TOOL"));
    tableWidget->setSortingEnabled(true);
    const struct {
        const char* text;
        int width;
    } columns[] = {{"THIẾT BỊ", 240}, {"IP", 130}, {"HẠN DÙNG", 100}, {"TRẠNG THÁI", 50}};
    for (int column = 0; column < 4; ++column) {
        tableWidget->horizontalHeaderItem(column)->setText(tr(columns[column].text));
        tableWidget->setColumnWidth(column, columns[column].width);
    }
}

}  // namespace kavori

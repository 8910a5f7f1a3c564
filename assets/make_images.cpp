// Draws the two images under assets/img (run once by hand; the outputs are committed):
//   g++ -std=c++17 -fPIC make_images.cpp $(pkg-config --cflags --libs Qt5Gui) -o make_images
//   QT_QPA_PLATFORM=offscreen ./make_images img/icon.ico img/1f63c6356a82ae8b06a1e4fd81028c48.jpg
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Window icon: an orange rounded square with a dark phone outline.
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor("#ffa500"));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(2, 2, 60, 60, 12, 12);
        p.setBrush(QColor("#272f46"));
        p.drawRoundedRect(20, 10, 24, 44, 5, 5);
        p.setBrush(QColor("#ffe0cc"));
        p.drawRect(23, 15, 18, 30);
        p.setBrush(QColor("#f67556"));
        p.drawEllipse(29, 47, 6, 5);
    }
    if (!icon.save(argv[1], "ICO"))
        return 1;
    // Toggle image: a small striped "menu" picture.
    QImage t(48, 48, QImage::Format_RGB32);
    {
        QPainter p(&t);
        QLinearGradient g(0, 0, 48, 48);
        g.setColorAt(0, QColor("#272f46"));
        g.setColorAt(1, QColor("#3d4a6e"));
        p.fillRect(0, 0, 48, 48, g);
        p.setBrush(QColor("#ffa500"));
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 3; ++i)
            p.drawRoundedRect(10, 12 + i * 10, 28, 5, 2, 2);
    }
    if (!t.save(argv[2], "JPG", 90))
        return 2;
    return 0;
}

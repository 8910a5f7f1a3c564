#include "ui/inert_rich_text.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextTable>
#include <QVariant>
#include <utility>
#include <vector>

namespace kavori {
namespace {

// A document that gives no resource and counts what it was asked for. Qt asks the document for
// every image, style sheet and background image, through this call, and falls back to opening
// a file only in the default implementation.
class InertDocument : public QTextDocument {
  public:
    int requests = 0;

  protected:
    QVariant loadResource(int /*type*/, const QUrl& /*name*/) override {
        ++requests;
        return QVariant();
    }
};

// A format without a background image: the image's name, and a brush made from one.
template <typename Format>
bool dropBackgroundImage(Format& format) {
    bool changed = false;
    if (format.hasProperty(QTextFormat::BackgroundImageUrl)) {
        format.clearProperty(QTextFormat::BackgroundImageUrl);
        changed = true;
    }
    if (format.background().style() == Qt::TexturePattern) {
        format.clearBackground();
        changed = true;
    }
    return changed;
}

// Every frame of the document, tables among them, walked without recursing.
std::vector<QTextFrame*> framesOf(QTextDocument& document) {
    std::vector<QTextFrame*> frames{document.rootFrame()};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        for (QTextFrame* child : frames[i]->childFrames()) {
            frames.push_back(child);
        }
    }
    return frames;
}

// What in a parsed document names a resource: its images, and the background images of its
// blocks, characters, frames (tables among them) and table cells.
struct NamedResources {
    std::vector<std::pair<int, QTextBlockFormat>> blocks;  // position, format without it
    std::vector<std::pair<int, int>> images;               // position, length
    std::vector<std::pair<std::pair<int, int>, QTextCharFormat>> characters;  // range, format
    std::vector<std::pair<QTextFrame*, QTextFrameFormat>> frames;
    std::vector<std::pair<QTextTableCell, QTextCharFormat>> cells;

    std::size_t count() const {
        return blocks.size() + images.size() + characters.size() + frames.size() + cells.size();
    }
};

NamedResources resourcesNamedIn(QTextDocument& document) {
    NamedResources found;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat blockFormat = block.blockFormat();
        if (dropBackgroundImage(blockFormat)) {
            found.blocks.emplace_back(block.position(), blockFormat);
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat charFormat = fragment.charFormat();
            if (charFormat.isImageFormat()) {
                found.images.emplace_back(fragment.position(), fragment.length());
            } else if (dropBackgroundImage(charFormat)) {
                found.characters.push_back({{fragment.position(), fragment.length()}, charFormat});
            }
        }
    }
    for (QTextFrame* frame : framesOf(document)) {
        QTextFrameFormat frameFormat = frame->frameFormat();
        if (dropBackgroundImage(frameFormat)) {
            found.frames.emplace_back(frame, frameFormat);
        }
        if (auto* table = qobject_cast<QTextTable*>(frame)) {
            for (int row = 0; row < table->rows(); ++row) {
                for (int column = 0; column < table->columns(); ++column) {
                    const QTextTableCell cell = table->cellAt(row, column);
                    QTextCharFormat cellFormat = cell.format();
                    if (dropBackgroundImage(cellFormat)) {
                        found.cells.emplace_back(cell, cellFormat);
                    }
                }
            }
        }
    }
    return found;
}

// Takes what `found` lists out of `document`. Formats first, as they move no text; then the
// images, which are characters of their own, from the last to the first, so that the positions
// found stay right.
void dropResources(QTextDocument& document, const NamedResources& found) {
    QTextCursor cursor(&document);
    for (const auto& [position, format] : found.blocks) {
        cursor.setPosition(position);
        cursor.setBlockFormat(format);
    }
    for (const auto& [range, format] : found.characters) {
        cursor.setPosition(range.first);
        cursor.setPosition(range.first + range.second, QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
    for (const auto& [frame, format] : found.frames) {
        frame->setFrameFormat(format);
    }
    for (auto [cell, format] : found.cells) {
        cell.setFormat(format);
    }
    for (auto it = found.images.rbegin(); it != found.images.rend(); ++it) {
        cursor.setPosition(it->first);
        cursor.setPosition(it->first + it->second, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}

QString escapedPlainText(const QString& text) {
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

// Whether `document` named a resource: style sheets and background images are asked for while
// the markup is parsed; images later, when the layout measures them or (those given a width and
// height) only when they are drawn, so every image in it counts.
bool namesResources(const InertDocument& document, const NamedResources& found) {
    return document.requests > 0 || found.count() > 0;
}

}  // namespace

QString inertLabelText(const QString& text) {
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    InertDocument document;
    document.setHtml(text);
    const NamedResources found = resourcesNamedIn(document);
    if (!namesResources(document, found)) {
        return text;
    }
    dropResources(document, found);
    const QString rewritten = QTextDocumentFragment(&document).toHtml();
    // The rewrite as the label will read it.
    InertDocument check;
    check.setHtml(rewritten);
    if (!namesResources(check, resourcesNamedIn(check))) {
        return rewritten;
    }
    return escapedPlainText(document.toPlainText());
}

QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? escapedPlainText(text) : text;
}

}  // namespace kavori

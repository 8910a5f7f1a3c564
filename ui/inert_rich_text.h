#pragma once

#include <QString>

namespace kavori {

// A text from outside as a label with Qt's automatic text format may be given it, so that showing
// it loads nothing: Qt's rich text fetches every image, style sheet and background the markup
// names (a "file://host/share/x.png" is a network share on Windows), and a label has no way to
// turn that off.
//  - A text that Qt does not take for rich text (Qt::mightBeRichText) is returned unchanged, and
//    so is markup that names no resource.
//  - Markup that names one is read by Qt's own parser into a document that loads nothing, its
//    images and background images are taken out, and the rest is written back as markup: bold,
//    colours, line breaks, tables and links stay.
//  - Should that still name a resource, the text is shown as plain text (its characters, escaped
//    into markup).
// Whether markup names a resource is asked of Qt itself: the markup is parsed into a document
// that counts the resources requested and gives none, and the images and background images it
// holds (asked for later, as the label lays it out and draws it) count too.
// GUI thread (Qt's text documents); pure otherwise.
QString inertLabelText(const QString& text);

// The text as a tooltip shows it as plain text: unchanged when Qt takes it for plain text, else
// its characters escaped into markup that keeps its blanks and line breaks. Pure.
QString plainToolTip(const QString& text);

}  // namespace kavori

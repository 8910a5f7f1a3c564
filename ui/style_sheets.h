#pragma once

#include <QString>

namespace kavori {

enum class ButtonLook {
    Accent,  // orange, filled at rest, outline under the pointer
    Dark,    // dark blue, filled at rest, outline under the pointer
    Toggle,  // outline at rest, filled orange under the pointer
};

// The two rules of a button's style sheet: "#name{...}" and "#name:hover{...}".
QString buttonStyleSheet(const QString& objectName, ButtonLook look);

QString tableStyleSheet();

inline constexpr const char kMainWindowStyleSheet[] = "background-color :#c7c9c6;";
inline constexpr const char kAnnouncementLabelStyleSheet[] = "color:red;\nfont:bold;";
inline constexpr const char kExpiryLabelStyleSheet[] = "color:green;\nfont:bold;";

}  // namespace kavori

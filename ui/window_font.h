#pragma once

#include <QFont>

namespace kavori {

// The font of the window and its headers. On Windows the platform's own (its captions and headers
// were laid out for it). Elsewhere the default font is wider (Debian's DejaVu Sans at 10 pt cuts
// "KẾT NỐI SCREENDECK" in its 150-px button), so the window takes a font with the metrics of the
// Windows one: an Arial-metric family where one is installed, at 11 px (8 pt at 96 dpi), and the
// default family, condensed, where none is. GUI thread; after the application object exists.
QFont windowFont();

// The table headers' font: bold (weight 75) of the window's font. Elsewhere than on Windows the
// narrow cut of the family where one is installed (else the family condensed): "TRẠNG THÁI" must
// fit the last section, about 70 px at the window's first size.
QFont headerFont();

}  // namespace kavori

// The tool's Vietnamese texts are written in its sources as UTF-8 and must reach Qt, the
// diagnostics and the service as the same bytes. A compiler that re-encodes narrow literals into
// the machine's code page (MSVC without /utf-8) fails here instead of garbling them.
static_assert(sizeof("Đ") == 3 && "Đ"[0] == '\xC4' && "Đ"[1] == '\x90',
              "narrow string literals must be UTF-8 (MSVC: build with /utf-8)");

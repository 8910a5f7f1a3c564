/*
 * Splits on the raw '&' and '=' first and decodes afterwards, so an encoded separator inside a
 * value does not cut it.
 */
#include "sim/form_fields.h"

#include "base/form_decode.h"

namespace kavori::sim {

std::map<std::string, std::string> parseFormFields(std::string_view body) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        const std::string_view field = body.substr(start, end - start);
        if (!field.empty()) {
            // Only the first '=' separates: "a=1&&b=2=3&c" gives a "1", b "2=3" and c "", and the
            // empty piece is skipped.
            const std::size_t equals = field.find('=');
            if (equals == std::string_view::npos) {
                fields[formDecode(field)] = std::string();
            } else {
                fields[formDecode(field.substr(0, equals))] = formDecode(field.substr(equals + 1));
            }
        }
        start = end + 1;
    }
    return fields;
}

}  // namespace kavori::sim

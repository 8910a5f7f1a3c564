#include "service/reply_text.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>
#include <QTextDecoder>
#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "service/utf8.h"

namespace kavori {
namespace {

std::string trimmed(const std::string& text) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    const auto begin = std::find_if(text.begin(), text.end(), notSpace);
    const auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// The body as UTF-8 text. A body that is UTF-8 already (the service's own replies) becomes the
// text itself, without a copy; only a leading byte-order mark is dropped, as the decoder would.
// Any other body is decoded through a text codec, whose copies are gone when this returns.
std::string decodedBody(std::string raw, const std::string& charset) {
    constexpr int kUtf8Mib = 106;
    QTextCodec* codec = nullptr;
    if (!charset.empty()) {
        codec = QTextCodec::codecForName(QByteArray::fromStdString(charset));
    }
    if (codec == nullptr) {
        codec = QTextCodec::codecForMib(kUtf8Mib);
    }
    if (codec->mibEnum() == kUtf8Mib && invalidUtf8Offset(raw) == std::string_view::npos) {
        if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            raw.erase(0, 3);
        }
        return raw;
    }
    // A decoder of its own per call: the codec object is shared between threads, its state not.
    const std::unique_ptr<QTextDecoder> decoder(codec->makeDecoder());
    QString text = decoder->toUnicode(raw.data(), static_cast<int>(raw.size()));
    std::string().swap(raw);
    const QByteArray utf8 = text.toUtf8();
    text = QString();
    return utf8.toStdString();
}

}  // namespace

std::string declaredCharset(const std::string& contentType) {
    std::size_t at = contentType.find(';');
    while (at != std::string::npos) {
        const std::size_t next = contentType.find(';', at + 1);
        const std::string parameter = contentType.substr(at + 1, next - at - 1);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string::npos) {
            std::string name = trimmed(parameter.substr(0, equals));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = trimmed(parameter.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (name == "charset") {
                return value;
            }
        }
        at = next;
    }
    return {};
}

std::string replyText(std::string body, const std::string& contentType) {
    return decodedBody(std::move(body), declaredCharset(contentType));
}

}  // namespace kavori

/*
 * Plays the phone's end of an adb connection on plain byte strings. receive collects input until a
 * message is whole and passes it to handle, which updates the stream table and appends direct
 * answers; sendReady then lets each stream that is free to speak send one message. A shell stream
 * gets its output when open creates it, while a sync stream's replies build up as the host writes.
 * The two halves meet in awaitingOkay: sendReady sets it with each WRTE, and the host's OKAY
 * clears it.
 */
#include "sim/adb_device_session.h"

#include <algorithm>

#include "sim/scenario.h"
#include "sim/state_file.h"

namespace kavori::sim {
namespace {

// Hosts may send us up to our announced maximum; a little more is tolerated.
constexpr std::uint32_t kLargestAccepted = 1024 * 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string bannerPropertyText(std::string_view value) {
    std::string text(value);
    std::replace_if(
        text.begin(), text.end(),
        [](char c) {
            // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without the cast it
            // would compare below 0x20 and become '_'.
            return c == ':' || c == ';' || c == '=' || static_cast<unsigned char>(c) < 0x20 ||
                   c == '\x7F';
        },
        '_');
    return text;
}

AdbDeviceSession::AdbDeviceSession(int phoneIndex, std::string model,
                                   std::shared_ptr<PhoneCounters> counters)
    : m_phone{phoneIndex, std::move(model),
              counters ? std::move(counters) : std::make_shared<PhoneCounters>()} {}

AdbDeviceSession::AdbDeviceSession(int phoneIndex)
    : AdbDeviceSession(phoneIndex, defaultPhoneModel(phoneIndex)) {}

std::string AdbDeviceSession::banner() const {
    const std::string name = phoneSerialName(m_phone.index);
    return "device::ro.product.name=" + name +
           ";ro.product.model=" + bannerPropertyText(m_phone.model) + ";ro.product.device=" + name +
           ";";
}

bool AdbDeviceSession::receive(std::string_view bytes, std::string& out) {
    m_input.append(bytes.data(), bytes.size());
    std::size_t used = 0;
    while (m_input.size() - used >= kAdbHeaderSize) {
        const AdbHeader header = decodeAdbHeader(m_input.data() + used);
        // Judged from the header alone, so a length over the limit is refused before its payload
        // is waited for.
        if (!header.magicMatches() || header.length > kLargestAccepted) {
            return false;
        }
        if (m_input.size() - used < kAdbHeaderSize + header.length) {
            break;
        }
        // The payload view points into m_input, so handled bytes are only counted here and erased
        // after the loop. With 40 bytes buffered and a 10-byte payload, used becomes 34 and the
        // last 6 wait for the next call.
        handle(header, std::string_view(m_input.data() + used + kAdbHeaderSize, header.length),
               out);
        used += kAdbHeaderSize + header.length;
    }
    m_input.erase(0, used);
    sendReady(out);
    return true;
}

void AdbDeviceSession::handle(const AdbHeader& header, std::string_view payload, std::string& out) {
    switch (header.command) {
        case kAdbCnxn:
            m_connected = true;
            ++m_handshakes;
            // The floor of 256 keeps sendReady's limit above zero; at 0 a sync stream would send
            // empty WRTEs and never use up its replies.
            m_hostMaxPayload = std::max<std::uint32_t>(header.arg1, 256);
            appendAdbMessage(out, kAdbCnxn, std::min(header.arg0, kProtocolVersion), kMaxPayload,
                             banner());
            return;
        case kAdbOpen:
            if (m_connected && header.arg0 != 0) {
                open(header.arg0, payload, out);
            }
            return;
        case kAdbOkay: {
            auto stream = m_streams.find(header.arg1);
            // Seen from the host, arg0 is its own id and arg1 ours; an OKAY that does not fit both
            // is ignored.
            if (stream != m_streams.end() && stream->second.remoteId == header.arg0) {
                stream->second.awaitingOkay = false;
            }
            return;
        }
        case kAdbWrte: {
            auto stream = m_streams.find(header.arg1);
            if (stream != m_streams.end()) {
                appendAdbMessage(out, kAdbOkay, header.arg1, header.arg0);
                if (stream->second.sync) {
                    stream->second.sync->receive(payload, stream->second.syncReplies);
                }
            }
            return;
        }
        case kAdbClse:
            m_streams.erase(header.arg1);
            return;
        default:
            return;  // AUTH, SYNC, STLS and the unknown have no part here
    }
}

void AdbDeviceSession::open(std::uint32_t remoteId, std::string_view payload, std::string& out) {
    std::string_view service = payload;
    // The host may end the service name with a NUL, which would make the comparison with "sync:"
    // fail.
    while (!service.empty() && service.back() == '\0') {
        service.remove_suffix(1);
    }
    std::string_view command;
    if (service == "sync:") {
        const std::uint32_t localId = m_nextLocalId++;
        Stream stream;
        stream.remoteId = remoteId;
        stream.sync = std::make_unique<SyncService>(m_phone.counters);
        m_streams.emplace(localId, std::move(stream));
        appendAdbMessage(out, kAdbOkay, localId, remoteId);
        return;
    }
    if (startsWith(service, "shell:")) {
        command = service.substr(6);
    } else if (startsWith(service, "exec:")) {
        command = service.substr(5);
    } else {
        // A local id of 0 tells the host that the OPEN failed; ids given to streams start at 1.
        appendAdbMessage(out, kAdbClse, 0, remoteId);
        return;
    }
    const std::uint32_t localId = m_nextLocalId++;
    Stream stream;
    stream.remoteId = remoteId;
    // awaitingOkay starts out false, so the sendReady that ends this same receive can put the
    // first output right behind the OKAY.
    stream.output = runShellCommand(command, m_phone);
    m_streams.emplace(localId, std::move(stream));
    appendAdbMessage(out, kAdbOkay, localId, remoteId);
}

void AdbDeviceSession::sendReady(std::string& out) {
    const std::size_t limit = std::min(m_hostMaxPayload, kMaxPayload);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        Stream& stream = it->second;
        if (stream.awaitingOkay) {
            ++it;
        } else if (stream.sync && !stream.syncReplies.empty()) {
            // With a limit of 4096, 10000 reply bytes leave as 4096, 4096 and 1808, each piece
            // after the OKAY for the one before.
            const std::size_t piece = std::min(limit, stream.syncReplies.size());
            appendAdbMessage(out, kAdbWrte, it->first, stream.remoteId,
                             std::string_view(stream.syncReplies).substr(0, piece));
            stream.syncReplies.erase(0, piece);
            stream.awaitingOkay = true;
            ++it;
        } else if (stream.sync && !stream.sync->ended()) {
            // Once the service has ended and its replies are sent, a sync stream gets past this
            // branch and is closed by the output test below, like a shell stream.
            ++it;  // waits for the host's next request
        } else if (stream.output.finished()) {
            appendAdbMessage(out, kAdbClse, it->first, stream.remoteId);
            it = m_streams.erase(it);
        } else {
            std::string payload;
            stream.output.take(payload, limit);
            appendAdbMessage(out, kAdbWrte, it->first, stream.remoteId, payload);
            stream.awaitingOkay = true;
            ++it;
        }
    }
}

}  // namespace kavori::sim

/*
 * Answers adb's file-sync requests from memory, with bytes going in and replies appended to a
 * string. Input may be cut anywhere: receive gathers a header, then a body if there is one, and
 * passes the whole request to handleRequest, while DATA bytes bypass it and are only counted. SEND
 * opens a push, DATA adds to its size and DONE closes it, after which STAT can report it. A
 * failure or QUIT ends the service for good.
 */
#include "sim/sync_service.h"

#include <algorithm>

namespace kavori::sim {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::uint32_t kLargestPath = 1024;
constexpr std::uint32_t kLargestData = 64 * 1024;
constexpr std::uint32_t kFolderMode = 040771;
constexpr std::uint32_t kFileMode = 0100644;

// The array bound takes exactly four letters and the terminating zero. The first letter lands in
// the lowest byte, as in readWord, so "STAT" is 0x54415453 and ids compare as plain numbers.
constexpr std::uint32_t syncId(const char (&letters)[5]) {
    return std::uint32_t(std::uint8_t(letters[0])) | std::uint32_t(std::uint8_t(letters[1])) << 8 |
           std::uint32_t(std::uint8_t(letters[2])) << 16 |
           std::uint32_t(std::uint8_t(letters[3])) << 24;
}

constexpr std::uint32_t kStat = syncId("STAT");
constexpr std::uint32_t kSend = syncId("SEND");
constexpr std::uint32_t kRecv = syncId("RECV");
constexpr std::uint32_t kList = syncId("LIST");
constexpr std::uint32_t kData = syncId("DATA");
constexpr std::uint32_t kDone = syncId("DONE");
constexpr std::uint32_t kQuit = syncId("QUIT");

std::uint32_t readWord(const char* bytes) {
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) {
        word = word << 8 | static_cast<std::uint8_t>(bytes[i]);
    }
    return word;
}

void appendWord(std::string& out, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(word >> (8 * i) & 0xff));
    }
}

void appendId(std::string& out, const char (&letters)[5]) {
    out.append(letters, 4);
}

// Trailing slashes are dropped but a lone "/" stays, so "/sdcard/" is a folder. The match is
// otherwise exact: "/data/app" is not one.
bool isFolder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    for (std::string_view folder : {"/", "/data", "/data/local", "/data/local/tmp", "/sdcard"}) {
        if (path == folder) {
            return true;
        }
    }
    return false;
}

}  // namespace

SyncService::SyncService(std::shared_ptr<PhoneCounters> counters)
    : m_counters(std::move(counters)) {}

bool SyncService::receive(std::string_view bytes, std::string& out) {
    while (!m_ended && !bytes.empty()) {
        if (m_state == State::Data) {
            // File bytes are counted as they come and never kept.
            const std::size_t piece = std::min<std::size_t>(bytes.size(), m_dataLeft);
            m_dataLeft -= static_cast<std::uint32_t>(piece);
            m_sendSize += piece;
            m_counters->pushedBytes += piece;
            bytes.remove_prefix(piece);
            if (m_dataLeft == 0) {
                m_state = State::Header;
            }
            continue;
        }
        const std::size_t wanted = m_state == State::Header ? kHeaderSize : m_length;
        const std::size_t piece = std::min(bytes.size(), wanted - m_pending.size());
        m_pending.append(bytes.data(), piece);
        bytes.remove_prefix(piece);
        // Too few bytes yet: m_pending and m_state carry what has been read over to the next call.
        if (m_pending.size() < wanted) {
            break;
        }
        if (m_state == State::Header) {
            m_id = readWord(m_pending.data());
            m_length = readWord(m_pending.data() + 4);
            // Emptied now so that a body starts from nothing and DONE or QUIT has an empty
            // argument.
            m_pending.clear();
            if (m_id == kData) {
                if (!m_sending || m_length > kLargestData) {
                    fail(m_sending ? "data chunk too large" : "data outside a send", out);
                } else {
                    m_state = m_length == 0 ? State::Header : State::Data;
                    m_dataLeft = m_length;
                }
                continue;
            }
            // DONE and QUIT carry a number (the file's time, 0) in place of a length.
            if (m_id == kDone || m_id == kQuit) {
                handleRequest(out);
                continue;
            }
            // Checked before any body is gathered, so m_pending never grows past kLargestPath.
            if (m_length > kLargestPath) {
                fail("path too long", out);
                continue;
            }
            m_state = State::Body;
            // An empty body is complete already, so the request is handled at once; waiting for
            // more bytes would hold back a reply that the host may be waiting for.
            if (m_length > 0) {
                continue;
            }
        }
        m_state = State::Header;
        handleRequest(out);
        // Cleared only now, because handleRequest reads its argument as a view into m_pending.
        m_pending.clear();
    }
    return !m_ended;
}

void SyncService::handleRequest(std::string& out) {
    const std::string_view argument(m_pending);
    // Once a send is open only DONE gets past here, so even QUIT fails. DONE without a send falls
    // through to the unknown request.
    if (m_sending && m_id != kDone) {
        fail("unexpected request during a send", out);
        return;
    }
    if (m_id == kStat) {
        replyStat(argument, out);
    } else if (m_id == kSend) {
        startSend(argument, out);
    } else if (m_id == kDone && m_sending) {
        m_sending = false;
        // STAT's answer for a pushed file changes only here, so an unfinished push is not visible,
        // although its bytes are already in pushedBytes.
        m_lastPushedPath = m_sendPath;
        m_lastPushedSize = m_sendSize;
        appendId(out, "OKAY");
        appendWord(out, 0);
    } else if (m_id == kRecv) {
        fail("remote object '" + std::string(argument) + "' does not exist", out);
    } else if (m_id == kList) {
        appendId(out, "DONE");
        out.append(16, '\0');
    } else if (m_id == kQuit) {
        m_ended = true;
    } else {
        fail("unknown sync request", out);
    }
}

void SyncService::startSend(std::string_view argument, std::string& out) {
    // "PATH,MODE": the mode is decimal, after the last comma.
    const std::size_t comma = argument.rfind(',');
    // "/sdcard/a,b.txt,33188" gives "/sdcard/a,b.txt"; the mode is not used. With no comma, rfind
    // gives npos and the whole argument is the path.
    const std::string_view path = argument.substr(0, comma);
    if (path.empty() || path.front() != '/' || isFolder(path)) {
        fail("cannot write '" + std::string(path) + "'", out);
        return;
    }
    m_sending = true;
    m_sendPath = std::string(path);
    m_sendSize = 0;
}

void SyncService::replyStat(std::string_view path, std::string& out) const {
    appendId(out, "STAT");
    if (isFolder(path)) {
        appendWord(out, kFolderMode);
        appendWord(out, 4096);
        appendWord(out, 0);
    } else if (!m_lastPushedPath.empty() && path == m_lastPushedPath) {
        appendWord(out, kFileMode);
        appendWord(out, static_cast<std::uint32_t>(m_lastPushedSize));
        appendWord(out, 0);
    } else {
        out.append(12, '\0');
    }
}

void SyncService::fail(std::string_view message, std::string& out) {
    appendId(out, "FAIL");
    appendWord(out, static_cast<std::uint32_t>(message.size()));
    out.append(message.data(), message.size());
    // This also stops the loop in receive, so the rest of the input is dropped.
    m_ended = true;
}

}  // namespace kavori::sim

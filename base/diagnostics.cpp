#include "base/diagnostics.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "base/control_escape.h"
#include "base/plain_write.h"

namespace kavori {
namespace {

// Plain blocking writes to descriptor 1 (writeWhole): the way out, which never touches standard
// output, cannot wait on a writer that the output has stalled. Where there is no output to write
// to (closed, or a GUI program without a console), the bytes are given up.
void writeToStandardOutput(std::string_view bytes) {
    writeWhole(1, bytes);
}

struct DiagnosticQueue {
    std::mutex mutex;
    std::condition_variable wake;                  // the writer waits for lines
    std::condition_variable drained;               // drainDiagnostics waits for an empty queue
    std::deque<std::string> lines;                 // guarded by mutex; each ends in "\n"
    std::size_t queuedBytes = 0;                   // guarded by mutex
    std::size_t capacity = kDiagnosticQueueBytes;  // guarded by mutex
    std::size_t dropped = 0;                       // guarded by mutex
    bool writing = false;        // guarded by mutex: the writer holds lines taken from the queue
    bool writerStarted = false;  // guarded by mutex
    std::function<void(const std::string&)> tap;                         // guarded by mutex
    std::function<void(std::string_view)> sink = writeToStandardOutput;  // guarded by mutex
};

DiagnosticQueue& queue() {
    static auto* q = new DiagnosticQueue;  // never destroyed: detached threads may still write
    return *q;
}

std::string droppedLine(std::size_t count) {
    return std::to_string(count) + " diagnostic lines dropped: standard output was not taken\n";
}

// The writer thread: takes everything queued, writes it outside the lock, then reports what was
// dropped meanwhile (the output has just moved again).
void writeLoop() {
    DiagnosticQueue& q = queue();
    for (;;) {
        std::deque<std::string> batch;
        std::function<void(std::string_view)> sink;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            q.writing = false;
            q.drained.notify_all();
            q.wake.wait(lock, [&] { return !q.lines.empty(); });
            batch.swap(q.lines);
            q.queuedBytes = 0;
            q.writing = true;
            sink = q.sink;
        }
        for (const std::string& line : batch) {
            sink(line);
        }
        // Lines dropped after the last queued one: the output has just moved, say so now.
        std::size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.lines.empty()) {
                dropped = q.dropped;
                q.dropped = 0;
            }
        }
        if (dropped > 0) {
            sink(droppedLine(dropped));
        }
    }
}

// The writer lives for the whole run. It is plumbing, not a worker: it is not counted among the
// detached workers (runningDetachedThreads).
bool startWriterThread() {
    try {
        std::thread(writeLoop).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string diagnosticLineText(std::string_view line) {
    // A line's last carriage return stays: the pieces of a CRLF listing keep theirs.
    const bool endsInCr = !line.empty() && line.back() == '\r';
    std::string text = escapeControls(endsInCr ? line.substr(0, line.size() - 1) : line);
    if (endsInCr) {
        text.push_back('\r');
    }
    return text;
}

void writeDiagnostic(std::string_view line) {
    try {
        DiagnosticQueue& q = queue();
        std::string text = diagnosticLineText(line);
        bool startWriter = false;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.tap) {
                q.tap(text);
            }
            if (q.queuedBytes + text.size() + 1 > q.capacity) {
                ++q.dropped;
                return;
            }
            if (q.dropped > 0) {
                // The count goes where the lines went missing, ahead of this one.
                std::string notice = droppedLine(q.dropped);
                q.dropped = 0;
                q.queuedBytes += notice.size();
                q.lines.push_back(std::move(notice));
            }
            text.push_back('\n');
            q.queuedBytes += text.size();
            q.lines.push_back(std::move(text));
            startWriter = !q.writerStarted;
            q.writerStarted = true;
        }
        q.wake.notify_one();
        if (startWriter && !startWriterThread()) {
            std::lock_guard<std::mutex> lock(q.mutex);
            q.writerStarted = false;  // the next line tries again; this one stays queued
        }
    } catch (...) {
        // A diagnostic must never take its caller down.
    }
}

bool drainDiagnostics(std::chrono::milliseconds bound) {
    DiagnosticQueue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.writerStarted) {
        return q.lines.empty();
    }
    return q.drained.wait_for(lock, bound, [&] { return q.lines.empty() && !q.writing; });
}

void setDiagnosticTap(std::function<void(const std::string&)> tap) {
    std::lock_guard<std::mutex> lock(queue().mutex);
    queue().tap = std::move(tap);
}

void setDiagnosticOutput(std::function<void(std::string_view bytes)> sink,
                         std::size_t capacityBytes) {
    std::lock_guard<std::mutex> lock(queue().mutex);
    queue().sink = sink ? std::move(sink) : writeToStandardOutput;
    queue().capacity = capacityBytes;
}

}  // namespace kavori

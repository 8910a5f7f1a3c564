#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kavori {

// Room for queued diagnostic text; past this, lines are dropped rather than waited for. A lookup
// writes its whole reply body as one line, and the service client takes bodies of up to 4 MiB
// (kMaxBodyBytes in service/curl_transport.cpp, which this layer cannot see): the queue holds two
// such lines (a press's lookup and its watcher's, both waiting on a stalled output) and 64 KiB of
// other lines. Keep it above twice that cap, or a full-size reply is dropped as not taken.
constexpr std::size_t kDiagnosticQueueBytes = 2 * 4 * 1024 * 1024 + 64 * 1024;

// Queues one diagnostic line for standard output and returns at once: it never waits on the
// output. The line is written as diagnosticLineText makes it. One writer thread (started with the
// first line) writes each line whole, the text and a line feed, in the order lines were queued, so
// lines from many threads never interleave. When the queue is full the line is dropped and counted;
// once a write goes through again, the writer adds the line "N diagnostic lines dropped: standard
// output was not taken". Any thread may call it; it never throws.
void writeDiagnostic(std::string_view line);

// The text writeDiagnostic writes for `line`, without its line feed: the controls escaped
// (escapeControls: a CR or LF inside it cannot start a line of its own, an escape sequence
// reaches no terminal), but for a carriage return at its very end, which stays. Pure.
std::string diagnosticLineText(std::string_view line);

// Blocks until every line queued so far has been written, or `bound` has passed; true when the
// queue was emptied. For the way out: call it, then end the process whatever it returns.
bool drainDiagnostics(std::chrono::milliseconds bound);

// Test seam: while a tap is set, every line (dropped ones included) is also handed to it on the
// calling thread, in queue order, as it is written (escaped, without the line feed). Pass an empty
// function to remove it.
void setDiagnosticTap(std::function<void(const std::string&)> tap);

// Test seam: where the writer thread puts the bytes (by default standard output, written with
// blocking writes), and how many bytes may wait in the queue. A sink may block; only the writer
// thread waits for it. Lines already queued go to the new sink.
void setDiagnosticOutput(std::function<void(std::string_view bytes)> sink,
                         std::size_t capacityBytes = kDiagnosticQueueBytes);

}  // namespace kavori

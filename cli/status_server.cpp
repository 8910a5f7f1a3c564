/*
 * Builds the answers of the status server: a self-contained HTML page, the phones as JSON and the
 * metrics as text. The page's script fetches /phones from the same server and redraws the table,
 * so the HTML itself holds no phone data and is built only once. The style and script constants go
 * both into the page and, as SHA-256 hashes, into the policy sent with it, which ties the two
 * together.
 */
#include "cli/status_server.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <cstdio>

#include "net/socket.h"

namespace kavori::cli {
namespace {

// The line feed right after the opening parenthesis is part of the text, and so of its hash. The
// state-* classes must match the names the script puts together from `known`, plus "other".
const char kStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .3em; }
#note { color: #555; margin-bottom: 1em; }
#note.gone { color: #b00020; font-weight: bold; }
table { border-collapse: collapse; }
th, td { padding: .25em .8em; border-bottom: 1px solid #ddd; text-align: left; }
th { background: #f3f3f3; }
td.num { text-align: right; }
.state { font-weight: bold; border-radius: .3em; padding: .1em .5em; }
.state-device { background: #d4f4dd; color: #0b6b2b; }
.state-offline { background: #ffe7c2; color: #8a4b00; }
.state-unauthorized { background: #ffd6d6; color: #9b0000; }
.state-absent, .state-other { background: #e6e6e6; color: #444; }
.leftout { color: #8a4b00; }
)";

// The new rows are built in a separate tbody and swapped in at the end, so a read that fails
// before then leaves the old table showing under the error note. The new tbody takes the id
// "phones" again, or the next refresh would not find it. Values are set through textContent, so
// markup in a phone's name shows as plain text. Two phones in "device" and one in "offline" give
// the note "3 phones: 2 device, 1 offline", followed by the time.
const char kScript[] = R"(
const known = ['device', 'offline', 'unauthorized', 'absent'];
const table = document.getElementById('phones');
const note = document.getElementById('note');
function cell(row, text, kind) {
  const td = row.insertCell();
  const span = kind === 'state' ? document.createElement('span') : td;
  span.textContent = text;
  if (kind === 'num') td.className = 'num';
  if (kind === 'state') {
    span.className = 'state state-' + (known.includes(text) ? text : 'other');
    td.appendChild(span);
  }
}
async function refresh() {
  try {
    const reply = await fetch('/phones', {cache: 'no-store'});
    if (!reply.ok) throw new Error('HTTP ' + reply.status);
    const data = await reply.json();
    const rows = document.createElement('tbody');
    rows.id = 'phones';
    const counts = {};
    for (const phone of data.phones) {
      counts[phone.adb_state] = (counts[phone.adb_state] || 0) + 1;
      const row = rows.insertRow();
      row.dataset.endpoint = phone.endpoint;
      cell(row, phone.name);
      cell(row, phone.endpoint);
      cell(row, String(phone.adb_port), 'num');
      cell(row, phone.adb_state, 'state');
      cell(row, phone.left_out ? 'left out (' + phone.left_out.replace('_', ' ') + ')' : '');
      cell(row, phone.expiry);
      cell(row, phone.status);
      cell(row, String(phone.reconnects), 'num');
      cell(row, phone.token);
      cell(row, new Date(phone.changed_at).toLocaleString());
    }
    document.getElementById('phones').replaceWith(rows);
    const summary = Object.keys(counts).sort().map(s => counts[s] + ' ' + s).join(', ');
    note.className = '';
    note.textContent = data.phones.length + ' phones' + (summary ? ': ' + summary : '') +
        ' (read at ' + new Date().toLocaleTimeString() + ')';
  } catch (error) {
    note.className = 'gone';
    note.textContent = 'kavori-cli does not answer (' + error.message + '); trying again';
  }
}
// The next read 2 s after the last one ended, so that a slow answer never stacks reads up.
async function loop() {
  await refresh();
  setTimeout(loop, 2000);
}
loop();
)";

// Gives a policy source in the form browsers compare with the hash of an inline element's text:
// the 32-byte digest as 44 base64 characters, with the prefix and the single quotes that the
// syntax requires.
std::string sourceHash(const char* text) {
    return "'sha256-" +
           QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256)
               .toBase64()
               .toStdString() +
           "'";
}

HttpAnswer answerWith(std::string body, const char* type) {
    HttpAnswer answer;
    answer.contentType = type;
    answer.body = std::move(body);
    return answer;
}

}  // namespace

// Each constant stands directly between its tags. Even one space added there would change the text
// the browser hashes, and it would then refuse the style or the script. The page is made at the
// first call, and the reference stays good until the process exits.
const std::string& statusPage() {
    static const std::string page =
        std::string(
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<title>kavori-cli: phones</title>\n<style>") +
        kStyle +
        "</style></head>\n<body>\n<h1>Phones of this kavori-cli</h1>\n"
        "<div id=\"note\">reading /phones&hellip;</div>\n"
        "<table><thead><tr><th>Name</th><th>Serial</th><th>adb port</th><th>State</th>"
        "<th>Room</th><th>Expiry</th><th>Status</th><th>Reconnects</th><th>Token</th>"
        "<th>Since</th></tr></thead>\n<tbody id=\"phones\"></tbody></table>\n<script>" +
        kScript + "</script>\n</body></html>\n";
    return page;
}

// Returns a whole header line, name included. What no other directive covers falls back to
// default-src 'none'; base-uri, form-action and frame-ancestors have no such fallback, so they are
// spelled out. Without connect-src 'self' the script's fetch of /phones would be blocked.
std::string statusPagePolicy() {
    return "Content-Security-Policy: default-src 'none'; script-src " + sourceHash(kScript) +
           "; style-src " + sourceHash(kStyle) +
           "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// The returned function holds `status` by reference but owns its copies of the version and the
// policy, so the hashes are computed once here and not at each request.
HttpRoutes statusRoutes(const FleetStatus& status, std::string version) {
    const std::string policy = statusPagePolicy();
    return [&status, version = std::move(version), policy](const std::string& path) {
        // Paths are compared whole, so "/phones/" gets the 404 answer.
        if (path == "/") {
            HttpAnswer answer = answerWith(statusPage(), "text/html; charset=utf-8");
            answer.headers.push_back(policy);
            return answer;
        }
        if (path == "/phones") {
            // The snapshot is taken anew for each request, so the JSON and the metrics, fetched
            // one after the other, can show different moments.
            return answerWith(phonesJson(status.snapshot()), "application/json");
        }
        if (path == "/metrics") {
            return answerWith(metricsText(status.snapshot(), version),
                              "text/plain; version=0.0.4; charset=utf-8");
        }
        HttpAnswer missing =
            answerWith("no such page: try /, /phones or /metrics\n", "text/plain; charset=utf-8");
        // Only this answer sets a status; the others keep the default of HttpAnswer.
        missing.status = 404;
        return missing;
    };
}

}  // namespace kavori::cli

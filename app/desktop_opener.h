#pragma once

#include <string>

namespace kavori {

// Asks the system to open a document with the application associated with its type, as a double
// click in the file manager would. The path is handed over as one argument, never through a
// shell. Returns once the request is handed over (not when the editor closes); a failure is not
// reported. Any thread; on Windows, one that has not entered COM's multithreaded apartment (the
// request is made in a single-threaded apartment that this call enters and leaves).
void openDocumentWithSystem(const std::string& path);

// Asks the default web browser to open `url` (in a new tab where the browser's own handling of an
// opened address does so). Same rules as openDocumentWithSystem.
void openUrlWithSystem(const std::string& url);

}  // namespace kavori

#pragma once

#include <memory>
#include <string>

#include "cli/fleet_status.h"
#include "net/http_get_server.h"

namespace kavori::cli {

// The page at "/": one HTML document with its style and script inside (no other file), that shows
// /phones in a table, each adb state in a colour of its own, and reads it again every 2 s. Its
// Content-Security-Policy lets only that style and that script run, and lets it read only its
// own server.
const std::string& statusPage();
std::string statusPagePolicy();

// The answer for each route of kavori-cli's status server: "/" (the page), "/phones" (JSON),
// "/metrics" (Prometheus' text format), 404 for any other path. Each is made from one snapshot of
// `status`, which must outlive the server.
HttpRoutes statusRoutes(const FleetStatus& status, std::string version);

}  // namespace kavori::cli

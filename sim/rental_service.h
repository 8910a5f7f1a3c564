#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace kavori::sim {

// The rental service's answer to one form post, before it is sent.
struct ServiceReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::chrono::milliseconds delay{0};  // how long to hold the reply back
};

// The service's actions, as the form field "t" names them.
constexpr const char* kRentedPhonesAction = "api-get-maythue";
constexpr const char* kDaysLeftAction = "api-get-ngay";
constexpr const char* kAnnouncementAction = "api-get-thongbao";

// Answers one post to the service script under `scenario`. `action` is the decoded "t" field and
// `token` the decoded "tokensite" field (each absent when the form lacks it); `phoneEndpoints`
// are the simulator's phones ("127.0.0.1:port"), which records of the form {"phone": i} point at.
// Pure: it neither waits nor writes anything.
ServiceReply answerServicePost(const Scenario& scenario,
                               const std::vector<std::string>& phoneEndpoints,
                               const std::optional<std::string>& action,
                               const std::optional<std::string>& token);

// The rented-phones record of `record`, as the service sends it.
Json buildRecord(const RecordEntry& record, int position,
                 const std::vector<std::string>& phoneEndpoints);

// `utf8` re-encoded in ISO-8859-1. Meant for JSON text: characters above U+00FF, which only occur
// inside JSON strings there, become \uXXXX escapes (surrogate pairs above U+FFFF).
std::string jsonTextToLatin1(const std::string& utf8);

}  // namespace kavori::sim

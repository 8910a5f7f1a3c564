/*
 * Builds the URL and the form bodies of the rental service's requests by plain string joining; the
 * token is the one part that gets form-encoded.
 */
#include "service/service_requests.h"

#include "service/form.h"

namespace kavori {

std::string serviceUrl(const std::string& baseUrl) {
    return baseUrl + "/K7_modun/modun_post.php";
}

std::string rentedPhonesBody(const std::string& token) {
    return "t=api-get-maythue&tokensite=" + formEncode(token);
}

std::string daysLeftBody(const std::string& token) {
    return "t=api-get-ngay&tokensite=" + formEncode(token);
}

std::string announcementBody() {
    return "t=api-get-thongbao";
}

}  // namespace kavori

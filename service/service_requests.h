#pragma once

#include <string>

namespace kavori {

// The rental service's one script: `baseUrl` followed directly by "/K7_modun/modun_post.php".
// The base ends with a slash, so the URL holds two slashes before the script's folder
// ("http://host/" gives "http://host//K7_modun/modun_post.php"); the service expects that path.
std::string serviceUrl(const std::string& baseUrl);

// Form bodies of the three actions. A token goes in form-encoded (formEncode), whatever it holds,
// so that "&", "=", "+" or "%" in a token cannot change what the request says; a token of
// letters and digits comes out unchanged:
//   rentedPhonesBody("ab12") == "t=api-get-maythue&tokensite=ab12"
//   daysLeftBody("a&b")      == "t=api-get-ngay&tokensite=a%26b"
//   announcementBody()       == "t=api-get-thongbao"
std::string rentedPhonesBody(const std::string& token);
std::string daysLeftBody(const std::string& token);
std::string announcementBody();

}  // namespace kavori

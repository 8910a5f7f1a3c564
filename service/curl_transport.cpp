#include "service/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/diagnostics.h"
#include "service/reply_text.h"

namespace kavori {
namespace {

constexpr const char* kContentTypeHeader =
    "Content-Type: application/x-www-form-urlencoded; charset=UTF-8";
// A reply body larger than this is not a reply of the rental service (its replies are a few KB);
// the exchange fails.
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
constexpr const char* kTooLargeText = "the reply body is larger than 4 MiB";
// A lookup writes its whole body as one diagnostic line, a press's and its watcher's at once.
static_assert(kDiagnosticQueueBytes >= 2 * kMaxBodyBytes + 64 * 1024,
              "the diagnostics queue must hold two whole replies and room for other lines");

// libcurl's process-wide set-up, done once however many threads ask at the same moment.
CURLcode curlReady() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// The body as it arrives. The buffer is sized once from the declared length when there is one,
// so that it is not grown (and copied) on the way.
struct BodyBuffer {
    CURL* handle = nullptr;
    std::string bytes;
    bool sized = false;
    bool tooLarge = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<BodyBuffer*>(target);
    const std::size_t bytes = size * count;
    if (body->bytes.size() + bytes > kMaxBodyBytes) {
        body->tooLarge = true;
        return 0;  // curl ends the exchange with CURLE_WRITE_ERROR
    }
    if (!body->sized) {
        body->sized = true;
        curl_off_t declared = -1;
        if (curl_easy_getinfo(body->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
                CURLE_OK &&
            declared > 0 && static_cast<std::size_t>(declared) <= kMaxBodyBytes) {
            body->bytes.reserve(static_cast<std::size_t>(declared));
        }
    }
    body->bytes.append(data, bytes);
    return bytes;
}

class CurlTransport final : public HttpTransport {
  public:
    CurlTransport(std::chrono::milliseconds connectLimit, std::chrono::milliseconds wholeLimit)
        : m_connectLimit(connectLimit), m_wholeLimit(wholeLimit) {}

    HttpReply post(const std::string& url, const std::string& body) override {
        try {
            return exchange(url, body);
        } catch (const std::exception& error) {
            return failed(std::string("the request could not be made: ") + error.what());
        }
    }

  private:
    static HttpReply failed(std::string why) {
        HttpReply reply;
        reply.error = std::move(why);
        return reply;
    }

    HttpReply exchange(const std::string& url, const std::string& body) const {
        if (curlReady() != CURLE_OK) {
            return failed(std::string("libcurl could not be set up: ") +
                          curl_easy_strerror(curlReady()));
        }
        const Easy easy(curl_easy_init());
        HeaderList headers(curl_slist_append(nullptr, kContentTypeHeader));
        // An empty "Expect:" keeps curl from adding "Expect: 100-continue" to larger bodies.
        if (!easy || !headers || curl_slist_append(headers.get(), "Expect:") == nullptr) {
            return failed("libcurl could not make a request handle");
        }
        char errorText[CURL_ERROR_SIZE] = {};
        CURL* handle = easy.get();
        BodyBuffer rawBody;
        rawBody.handle = handle;
        setOptions(handle, url, body, headers.get());
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &rawBody);

        const CURLcode result = curl_easy_perform(handle);
        if (rawBody.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            return failed(kTooLargeText);
        }
        if (result != CURLE_OK) {
            return failed(std::string(curl_easy_strerror(result)) +
                          (errorText[0] != '\0' ? std::string(": ") + errorText : std::string()));
        }
        HttpReply reply;
        reply.replied = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
        const char* contentType = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType);
        reply.body = replyText(std::move(rawBody.bytes), contentType ? contentType : "");
        return reply;
    }

    // Everything that makes one exchange a fresh, bounded form post. `url`, `body` and `headers`
    // must outlive the transfer.
    void setOptions(CURL* handle, const std::string& url, const std::string& body,
                    curl_slist* headers) const {
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        // No signals: curl runs on many threads at once and must not use SIGALRM for limits.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // The tool takes no settings from its environment: an http_proxy variable is not used.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, toCurlMs(m_connectLimit));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, toCurlMs(m_wholeLimit));
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
        // A declared length over the cap ends the exchange before the body comes.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    }

    static long toCurlMs(std::chrono::milliseconds limit) {
        // 0 would mean "no limit" to curl; the shortest limit it can be given is 1 ms.
        return static_cast<long>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
    }

    const std::chrono::milliseconds m_connectLimit;
    const std::chrono::milliseconds m_wholeLimit;
};

}  // namespace

std::shared_ptr<HttpTransport> makeCurlTransport(std::chrono::milliseconds connectLimit,
                                                 std::chrono::milliseconds wholeLimit) {
    curlReady();
    return std::make_shared<CurlTransport>(connectLimit, wholeLimit);
}

}  // namespace kavori

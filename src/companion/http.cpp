/*
 * Performs one blocking HTTP exchange with curl and turns the outcome into an answer. A transport
 * failure yields a message and no body, a status other than 200 yields both, and a 200 yields the
 * body alone. Each call has its own curl handle, so calls on different threads share nothing but
 * the one-time global setup.
 */
#include "companion/http.h"

#include <curl/curl.h>

#include <mutex>

namespace kluva::companion::http {

namespace {

size_t collect(char* data, size_t size, size_t count, void* into)
{
    static_cast<std::string*>(into)->append(data, size * count);
    // Curl takes any other count as a write error and aborts the transfer. A body may arrive in
    // several calls, hence the append.
    return size * count;
}

// Owns the handle and the header list together, since curl does not copy the list and needs it
// until the transfer is over.
struct Easy {
    CURL* handle { curl_easy_init() };
    curl_slist* headers { nullptr };
    ~Easy()
    {
        curl_slist_free_all(headers);
        if (handle)
            curl_easy_cleanup(handle);
    }
};

}

void initialise()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Answer fetch(std::string const& url, std::string const& host, bool post, std::chrono::milliseconds timeout)
{
    initialise();
    Easy easy;
    if (!easy.handle)
        return { std::nullopt, REQUEST_FAILED };
    std::string body;
    char error[CURL_ERROR_SIZE] = {};

    easy.headers = curl_slist_append(easy.headers, ("Host: " + host).c_str());
    if (post) {
        easy.headers = curl_slist_append(easy.headers, "X-Kluva: 1");
        // An empty POST carries no form content type.
        easy.headers = curl_slist_append(easy.headers, "Content-Type:");
        curl_easy_setopt(easy.handle, CURLOPT_POST, 1L);
        // Without a body set here, curl would ask its read callback for one, which by default
        // reads standard input.
        curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers);
    // The server is on this machine: a proxy from the environment must not
    // carry the request elsewhere.
    curl_easy_setopt(easy.handle, CURLOPT_PROXY, "");
    // Keeps curl from using signals for timeouts, which is unsuitable on request threads.
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy.handle, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(easy.handle);
    // The buffer holds the more detailed text but can be empty, in which case the generic text for
    // the code is used.
    if (code != CURLE_OK)
        return { std::nullopt, std::string(error[0] ? error : curl_easy_strerror(code)) };

    long status = 0;
    curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
    Answer answer { std::move(body), std::nullopt };
    if (status != 200) {
        // Stands unless the body is a JSON object with a text "error": `{"error": "No folder"}`
        // gives "No folder".
        answer.message = REQUEST_FAILED;
        if (auto members = top_level_members(*answer.body)) {
            for (auto const& [name, text] : members->strings)
                if (name == "error")
                    answer.message = text;
        }
    }
    return answer;
}

}

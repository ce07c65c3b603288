#include "cache/http_client.h"

#include <curl/curl.h>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "cache/http_client_testing.h"
#include "core/strings.h"

namespace kelod {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallBytesPerSecond = 1;

std::atomic<long> stallSeconds{kStallTime.count()};

struct curlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct slistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One exchange in progress. libcurl hands every header block to the header
// callback, those of redirects and interim (1xx) replies included, so the
// final reply is recognised here before its body reaches the handlers.
struct transfer {
  CURL* curl;
  const httpHandlers* handlers;
  bool replied = false;
  bool sawLocation = false;
  Error handlerErr;
};

// Marks the final reply as arrived and tells the handler; false aborts.
bool startReply(transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  t->replied = true;
  if (t->handlers->onReply) t->handlerErr = t->handlers->onReply(status);
  return !t->handlerErr;
}

// A header block ended: is it the final reply, or one libcurl goes past?
bool isFinalReply(const transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return false;
  // libcurl follows every 3xx reply that names a location.
  return !(status < 400 && status >= 300 && t->sawLocation);
}

size_t onHeader(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<transfer*>(p);
  size_t len = size * count;
  if (t->replied) return len;  // trailers after the final reply's body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->sawLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    try {
      if (isFinalReply(t) && !startReply(t)) return 0;
    } catch (const std::exception& e) {
      t->handlerErr = Error::make(e.what());
      return 0;
    }
  } else if (line.size() > 9 && ::strncasecmp(data, "location:", 9) == 0 &&
             !trimSpace(line.substr(9)).empty()) {
    t->sawLocation = true;
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<transfer*>(p);
  size_t len = size * count;
  try {
    if (!t->replied && !startReply(t)) return 0;
    if (t->handlers->onBody) {
      t->handlerErr = t->handlers->onBody(std::string_view(data, len));
    }
  } catch (const std::exception& e) {
    t->handlerErr = Error::make(e.what());
  }
  return t->handlerErr ? 0 : len;
}

// libcurl's own text for a failed exchange: the detailed error buffer when
// it has one, else the text of the code.
Error curlError(CURLcode rc, const char* errbuf) {
  std::string msg = errbuf;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (msg.empty()) msg = curl_easy_strerror(rc);
  return Error::make(msg);
}

void configure(CURL* curl, const std::string& url, curl_slist* headers,
               transfer* t, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds.load());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
#if KELOD_CRYPTO_MBEDTLS
  // mbedTLS parses every file of a CA directory at each connection (OpenSSL
  // looks certificates up there by hash when it needs one), which on a router
  // with both the bundle and the directory doubles the work and the memory.
  // The directory is read only when there is no bundle.
  const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
  if (bundle && ::access(bundle, R_OK) == 0) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
#endif
}

// An HTTPS exchange parses the whole CA bundle: about 1 MiB in small blocks,
// freed when the handle closes but kept by the calling thread's malloc
// arena, whose top is pinned by whatever was allocated after them. Handing
// the free pages back to the kernel keeps an idle router's memory at what
// kelod uses. Exchanges are rare (hourly, and on the cloud's flags), so the
// walk over the arenas costs nothing that matters.
void releaseFreedMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);  // returns only whether memory was released
#endif
}

httpResult exchange(const std::string& url,
                    const std::vector<std::string>& headers,
                    const httpHandlers& handlers) {
  std::unique_ptr<CURL, curlCleanup> curl(curl_easy_init());
  if (!curl) return {false, curlError(CURLE_FAILED_INIT, "")};
  std::unique_ptr<curl_slist, slistFree> list;
  for (const std::string& h : headers) {
    // Appending returns the head of the list, or null and leaves it as it is.
    curl_slist* head = curl_slist_append(list.get(), h.c_str());
    if (head && !list) list.reset(head);
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  transfer t{curl.get(), &handlers, false, false, {}};
  configure(curl.get(), url, list.get(), &t, errbuf);
  CURLcode rc = curl_easy_perform(curl.get());
  // A reply without a header block of its own still counts as the reply.
  if (rc == CURLE_OK && !t.replied) startReply(&t);
  httpResult res{t.replied, t.handlerErr};
  if (!res.err && rc != CURLE_OK) res.err = curlError(rc, errbuf);
  return res;
}

}  // namespace

void initHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

httpResult httpGet(const std::string& url,
                   const std::vector<std::string>& headers,
                   const httpHandlers& handlers) {
  httpResult res = exchange(url, headers, handlers);
  releaseFreedMemory();
  return res;
}

void setStallTimeForTesting(std::chrono::seconds t) {
  stallSeconds.store(static_cast<long>(t.count()));
}

}  // namespace kelod

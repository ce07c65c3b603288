#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelod {

// The process-wide HTTPS client: every request gets its own libcurl handle
// with the same settings (certificates checked against the system roots,
// redirects followed up to 10, proxies from the environment, a 30 s connect
// limit, a stall limit of less than 1 byte/s over 60 s, no overall limit).
// Requests may run on any number of threads at once.

// Initialises libcurl. Call once from main before any other thread starts;
// later calls do nothing.
void initHttpClient();

// What a request does with the reply as it arrives. A handler that returns
// an error ends the transfer, and httpGet returns that error.
struct httpHandlers {
  // Called once with the status code of the final reply (after redirects),
  // before any of its body.
  std::function<Error(long status)> onReply;
  // Called with each piece of the final reply's body, in order.
  std::function<Error(std::string_view piece)> onBody;
};

struct httpResult {
  // True once the final reply's status and headers arrived; an error with
  // replied set came while its body was read.
  bool replied = false;
  // Null when the whole body arrived. Otherwise a handler's error, or
  // libcurl's own text for a failed exchange.
  Error err;
};

// Sends a GET for url with the given extra header lines ("Name: value").
httpResult httpGet(const std::string& url,
                   const std::vector<std::string>& headers,
                   const httpHandlers& handlers);

}  // namespace kelod

/*
 * Sends HTTP requests through libcurl. Each roundTrip checks the headers, builds its own easy
 * handle, sets the method, body, header list and callbacks, and then turns the outcome into an
 * HttpReply or an error text. HttpRequest's header helpers keep one value per name, compared
 * without case. The constructor calls initHttpLayer, so libcurl's global start runs once before
 * any handle is made. An optional abort flag is polled through libcurl's progress callback.
 */
#include "app/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <strings.h>

#include "app/text.h"

namespace velmoriad::app {
namespace {

// The lengths are compared first, so strncasecmp never reads past the end of b.
bool sameHeaderName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// libcurl treats a return value smaller than size*count as an error, so every byte is taken.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Keeps the headers of the last response only (an interim "100 Continue" or a
// proxy's reply must not mix with the real ones).
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(user);
  std::string line(data, size * count);
  // A status line begins each response. For "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK",
  // only the 200's headers remain. The closing blank line has no colon and is skipped.
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Names are lower-cased and values are trimmed. A name that appears twice stays as two
    // multimap entries.
    headers->emplace(std::move(name), trimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

// A non-zero return makes libcurl stop the transfer with an error. A null flag never aborts.
int abortCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort && abort->load() ? 1 : 0;
}

}  // namespace

// Removes every earlier entry with that name, then appends. A replaced header therefore moves to
// the end of the sending order.
void HttpRequest::setHeader(const std::string& name, const std::string& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return sameHeaderName(h.first, name); }),
                headers.end());
  headers.emplace_back(name, value);
}

// Gives the first match only. setHeader keeps one entry per name, but a vector filled directly may
// hold more than one.
std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameHeaderName(h.first, name)) return h.second;
  }
  return std::nullopt;
}

void initHttpLayer() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransport::CurlTransport(std::optional<std::chrono::milliseconds> wholeRequestLimit,
                             const std::atomic<bool>* abort)
    : limit_(wholeRequestLimit), abort_(abort) {
  initHttpLayer();
}

Result<HttpReply> CurlTransport::roundTrip(const HttpRequest& request) {
  // A line break inside a header would end it early and let the rest pass for
  // headers or a body of its own; such a request is refused, not sent.
  for (const auto& [name, value] : request.headers) {
    // The three-character string also catches NUL. Joining name and value checks both with one
    // search.
    if ((name + value).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Result<HttpReply>::failure("invalid header field value for \"" + name + "\"");
    }
  }
  // The deleter frees the handle on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Result<HttpReply>::failure("no se pudo crear la petición HTTP");
  CURL* h = curl.get();

  HttpReply reply;
  // libcurl writes its detailed message here on failure. It is preferred below over the generic
  // text for the code.
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters when several tasks send
  // requests at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns off proxies, including those taken from environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A whole-request limit of 10000 ms, for example, ends any transfer still running after ten
  // seconds with a time-out error.
  if (limit_) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_->count()));
  if (abort_) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortCheck);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, abort_);
    // libcurl calls the progress callback only while NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Every method other than GET is set as a custom request string, for example "POST" or
    // "DELETE".
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" && request.method != "HEAD") {
    // Also an empty body is sent as one (with "Content-Length: 0").
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // libcurl would add a form content type to every body and "Expect" to large
  // ones; an empty header line removes what the request did not ask for.
  curl_slist* headerList = nullptr;
  bool hasContentType = request.header("Content-Type").has_value();
  // "Content-Type:" with nothing after the colon removes libcurl's default. "Expect:" on the next
  // line does the same for that header.
  if (!hasContentType) headerList = curl_slist_append(headerList, "Content-Type:");
  headerList = curl_slist_append(headerList, "Expect:");
  for (const auto& [name, value] : request.headers) {
    // With libcurl, "Name;" sends a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // The list must outlive curl_easy_perform. The guard frees it when the function returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headersGuard(headerList,
                                                                           &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);

  CURLcode code = curl_easy_perform(h);
  // Connection failures, time-outs and aborts end here. The message starts with the method and
  // URL.
  if (code != CURLE_OK) {
    std::string message = request.method + " " + request.url + ": " +
                          (errorText[0] ? std::string(errorText) : curl_easy_strerror(code));
    return Result<HttpReply>::failure(std::move(message));
  }
  long status = 0;
  // Redirects are not followed, so this is the first response's status. A 404 or 500 still counts
  // as success here.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return Result<HttpReply>::success(std::move(reply));
}

}  // namespace velmoriad::app

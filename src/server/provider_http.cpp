/*
 * Performs one libcurl easy transfer per call, collecting the body into a size-capped buffer and
 * returning the HTTP status with it. providerGet and providerPost both call perform. providerGet
 * passes no POST body and no credentials.
 */
#include "server/provider_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velmoriad::server {
namespace {

// 1 MiB. A reply larger than this is reported as a failure rather than truncated.
constexpr std::size_t kMaxBody = 1 << 20;

struct Sink {
  std::string body;
  bool tooLarge = false;
};

// libcurl write callback receiving size*count bytes per chunk. Example: with 1,048,000 bytes held,
// a 1,000-byte chunk would exceed 1,048,576, so the chunk is refused and tooLarge is set for
// perform to report.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > kMaxBody) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

Result<ProviderReply> perform(const std::string& url, const std::vector<std::string>& headers,
                              const std::string* postBody, const std::string& basicAuth,
                              std::chrono::milliseconds timeout) {
  using R = Result<ProviderReply>;
  static std::once_flag once;
  // curl_global_init must run once, before any easy handle and not concurrently; call_once ensures
  // this across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return R::failure("no se pudo iniciar libcurl");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(list, curl_slist_free_all);

  Sink sink;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, as needed when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Redirects are not followed, so a 3xx comes back as the reply status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (postBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  if (!basicAuth.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, basicAuth.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc because the size cap also ends the transfer with a curl error, which would
  // hide the real cause.
  if (sink.tooLarge) return R::failure("respuesta demasiado grande de " + url);
  if (rc != CURLE_OK) return R::failure(std::string(curl_easy_strerror(rc)));
  ProviderReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return R::success(std::move(reply));
}

}  // namespace

Result<ProviderReply> providerGet(const std::string& url, const std::vector<std::string>& headers,
                                  std::chrono::milliseconds timeout) {
  return perform(url, headers, nullptr, "", timeout);
}

Result<ProviderReply> providerPost(const std::string& url, const std::vector<std::string>& headers,
                                   const std::string& body, const std::string& basicAuth,
                                   std::chrono::milliseconds timeout) {
  return perform(url, headers, &body, basicAuth, timeout);
}

}  // namespace velmoriad::server

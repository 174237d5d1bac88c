/*
 * Performs HTTP requests with libcurl and collects each answer through two callbacks, one for body
 * bytes and one for header lines. A session keeps one easy handle for its lifetime and sets its
 * options afresh for every request. A failed transfer is reported in the response rather than
 * thrown.
 */
#include "support/curl_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace zelto::testing {
namespace {

// curl may deliver the body in many pieces. Returning any other number than it passed would abort
// the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<CurlResponse*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new answer (redirect, 100 Continue) begins
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Strips the blanks around the value and the line end: "Location: /a\r\n" is stored as
    // "Location" and "/a".
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    response->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

}  // namespace

// Ignores case and gives the first of several fields with the same name.
std::optional<std::string> CurlResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return h.value;
  return std::nullopt;
}

CurlSession::CurlSession() : handle_(curl_easy_init()) {}
CurlSession::~CurlSession() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

CurlResponse CurlSession::perform(const CurlRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  // Clears the options of the previous request but keeps the open connections, which is what lets
  // consecutive requests reuse them.
  curl_easy_reset(curl);
  CurlResponse response;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // HEAD needs NOBODY, since under a custom method name curl would wait for a body. A GET with a
  // body must be named, because POSTFIELDS turns the request into a POST.
  if (request.method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" || request.body)
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // curl does not copy these bytes, so `request` must live until the transfer ends. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.accept_encoding)
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, request.accept_encoding->c_str());
  std::string ca = test_ca_path().string();
  if (request.trust_test_ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_slist* headers = nullptr;
  // curl sends "Name;" as a field with an empty value, whereas "Name:" would remove the field.
  for (const auto& h : request.headers)
    headers = curl_slist_append(headers, (h.name + (h.value.empty() ? ";" : ": " + h.value)).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  CURLcode rc = curl_easy_perform(curl);
  // Whatever arrived is kept beside the error: a body cut short can give status 200, part of the
  // body and a message.
  if (rc != CURLE_OK) response.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
  // The string belongs to the handle, so it is copied out here.
  if (final_url) response.final_url = final_url;
  curl_slist_free_all(headers);
  return response;
}

CurlResponse curl_request(const CurlRequest& request) {
  CurlSession session;
  return session.perform(request);
}

}  // namespace zelto::testing

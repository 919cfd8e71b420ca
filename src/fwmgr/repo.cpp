#include "fwmgr/internal/repo.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <vector>

#include "act/act.h"

namespace fwmgr::internal {

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct Transfer {
  const RepoCall* call = nullptr;
  CURL* handle = nullptr;
  RepoAnswer answer;
  bool started = false;
  std::size_t headerBytes = 0;  // of the response being received
  std::size_t overCap = 0;      // the cap the answer went past; 0: none
  std::exception_ptr failure;  // raised by a callback, re-raised after the transfer
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');
};

int statusOf(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

// The header lines of one response add up to at most the cap; a new response starts the count again.
bool overHeaderCap(std::string_view line, std::size_t& bytes) {
  if (line.starts_with("HTTP/")) bytes = 0;
  bytes += line.size();
  return bytes > vela::HeaderCap();
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (overHeaderCap(line, t->headerBytes)) {
    t->overCap = vela::HeaderCap();
    return 0;  // ends the transfer
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->answer.header.clear();
    auto sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
    t->answer.statusText = std::string(status);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->answer.header.Add(line.substr(0, colon), value);
  }
  return size * n;
}

// Callbacks must not let an exception cross the C library: it is kept and the transfer aborted.
void start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  t.answer.status = statusOf(t.handle);
  if (t.answer.status == 200 && t.call->onStart) t.call->onStart(t.answer);
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  try {
    start(*t);
    if (t->answer.status != 200) {
      // An error's text is read up to its cap, never held whole.
      if (const std::size_t cap = vela::BodyCap(t->answer.status); t->answer.body.size() + size * n > cap) {
        t->overCap = cap;
        return 0;
      }
      t->answer.body.append(data, size * n);
    } else if (t->call->sink) {
      t->call->sink(std::string_view(data, size * n));
    }
    return size * n;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

}  // namespace

RepoAnswer RepoRequest(const RepoCall& call) {
  vela::PeerSlot slot(vela::Peer::FwRepo);
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  act::Assert(h != nullptr, "curl_easy_init failed");
  Transfer t;
  t.call = &call;
  t.handle = h.get();
  std::string url = call.url;
  if (!call.query.empty()) url += "?" + vela::EncodeForm(call.query);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(call.limit.count()));
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(vela::SmallCallLimit().count()));
  // Without an overall limit a large file may take its time, but a repository that stops sending is given up.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  if (call.method == "HEAD") {
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  } else {
    act::Assert(call.method == "GET", "repository: method '" + call.method + "' not supported");
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h.get());
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.overCap > 0) {
    throw act::Error(call.method + " " + vela::MaskURL(url) + ": answer larger than " + std::to_string(t.overCap) +
                     " bytes");
  }
  if (rc != CURLE_OK) {
    std::string detail = t.errbuf.c_str();
    if (detail.empty()) detail = curl_easy_strerror(rc);
    throw act::Error(call.method + " " + vela::MaskURL(url) + ": " + detail);
  }
  start(t);  // an answer without a body
  if (t.failure) std::rethrow_exception(t.failure);
  return std::move(t.answer);
}

namespace {

// Header lines of a HEAD answer; a later response (after a redirect) replaces the earlier one.
struct HeadTransfer {
  std::string statusText;
  zep::Headers header;
  std::size_t headerBytes = 0;
  bool overCap = false;
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');
};

size_t onHeadHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<HeadTransfer*>(ud);
  std::string_view line(data, size * n);
  if (overHeaderCap(line, t->headerBytes)) {
    t->overCap = true;
    return 0;  // ends the transfer
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->header.clear();
    auto sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
    t->statusText = std::string(status);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->header.Add(line.substr(0, colon), value);
  }
  return size * n;
}

// This thread's multi handle (it owns the kept-open connections) and easy handles, one per HEAD at once.
struct HeadClient {
  CURLM* multi = nullptr;
  std::vector<CURL*> easy;
  HeadClient() : multi(curl_multi_init()) { act::Assert(multi != nullptr, "curl_multi_init failed"); }
  ~HeadClient() {
    for (CURL* h : easy) curl_easy_cleanup(h);
    curl_multi_cleanup(multi);
  }
  CURL* handle(std::size_t i) {
    while (easy.size() <= i) {
      CURL* h = curl_easy_init();
      act::Assert(h != nullptr, "curl_easy_init failed");
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeadHeader);
      easy.push_back(h);
    }
    return easy[i];
  }
};

}  // namespace

std::vector<HeadAnswer> RepoHeads(const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  // A HEAD has no body to wait for: it is a small call whatever limit its caller names, and it is sent on
  // every update check.
  if (limit <= std::chrono::milliseconds::zero() || limit > vela::SmallCallLimit()) limit = vela::SmallCallLimit();
  vela::PeerSlot slot(vela::Peer::FwRepo);
  thread_local HeadClient client;
  std::vector<HeadTransfer> transfers(urls.size());
  std::vector<HeadAnswer> answers(urls.size());
  std::vector<CURL*> added;
  // Every handle leaves the multi handle on every way out; its connection stays in the multi's cache.
  struct Detach {
    HeadClient& c;
    std::vector<CURL*>& added;
    ~Detach() {
      for (CURL* h : added) curl_multi_remove_handle(c.multi, h);
    }
  } detach{client, added};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    CURL* h = client.handle(i);
    curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfers[i]);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfers[i].errbuf.data());
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    act::Assert(curl_multi_add_handle(client.multi, h) == CURLM_OK, "curl_multi_add_handle failed");
    added.push_back(h);
  }
  int running = static_cast<int>(added.size());
  std::vector<bool> done(urls.size(), false);
  while (running > 0) {
    CURLMcode mc = curl_multi_perform(client.multi, &running);
    act::Assert(mc == CURLM_OK, std::string("curl_multi_perform: ") + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(client.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto i = reinterpret_cast<std::size_t>(priv);
      done[i] = true;
      HeadTransfer& t = transfers[i];
      if (msg->data.result != CURLE_OK) {
        std::string detail = t.errbuf.c_str();
        if (detail.empty()) detail = curl_easy_strerror(msg->data.result);
        if (t.overCap) detail = "answer's header larger than " + std::to_string(vela::HeaderCap()) + " bytes";
        answers[i].failure = act::Error("Head \"" + vela::MaskURL(urls[i]) + "\": " + detail);
        continue;
      }
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) {
        // A status line without a reason phrase gets the standard one.
        std::string text = t.statusText;
        if (text.find(' ') == std::string::npos) {
          text = std::to_string(status) + " " + std::string(zep::StatusText(static_cast<int>(status)));
        }
        answers[i].failure = act::Error(text);
        continue;
      }
      answers[i].header = std::move(t.header);
    }
    if (running > 0) {
      mc = curl_multi_poll(client.multi, nullptr, 0, 1000, nullptr);
      act::Assert(mc == CURLM_OK, std::string("curl_multi_poll: ") + curl_multi_strerror(mc));
    }
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!done[i]) answers[i].failure = act::Error("Head \"" + vela::MaskURL(urls[i]) + "\": no answer");
  }
  return answers;
}

}  // namespace fwmgr::internal

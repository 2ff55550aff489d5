#include "gen/http/client.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/ascii.hpp"

// Driving libcurl from Asio. Every call into the multi handle, and so every libcurl callback,
// runs on one strand. libcurl says through the socket callback which sockets it wants to read or
// write and through the timer callback when it wants to be called anyway; we wait for those with
// Asio and tell libcurl (`curl_multi_socket_action`).
//
// Asio's epoll reactor is edge-triggered and a bare `async_wait` does not look at readiness that
// arrived before it was queued, while libcurl need not read a socket dry. So after queuing a
// wait we also ask poll(2) once: a socket that is ready already is acted on at once; a wait that
// later fires for the same readiness only makes libcurl find nothing to do.
//
// libcurl closes its sockets through our close callback, so a descriptor leaves Asio before its
// number can be reused.

namespace quorvella_gen::http {

namespace asio = boost::asio;
using quorvella_base::HttpError;
using quorvella_base::ascii::lower;

namespace {

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Whatever completes a request: the awaiting coroutine's handler behind a virtual call, so the
// transfer record needs no template.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(Result<Response> result) = 0;
};

template <class Handler>
struct HandlerCompletion final : Completion {
  explicit HandlerCompletion(Handler h) : handler(std::move(h)) {}
  void complete(Result<Response> result) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }
  Handler handler;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  Response response;
  std::string where;  // "scheme://host:port" for error texts: no path or query, which may carry tokens
  bool sink_refused = false;
  std::uint64_t serial = 0;  // tells a later transfer on a reused handle address apart
  Resume resume;             // a paced sink's: unpauses this transfer on the strand
  bool head_refused = false;
  std::size_t answer_limit = 0;
  bool too_large = false;
  bool paused = false;  // by a paced sink, until its `Resume`
  std::chrono::steady_clock::time_point last;  // when a byte of the answer last came
  std::unique_ptr<asio::steady_timer> idle_timer;
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> done;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

struct Socket {
  explicit Socket(const asio::strand<asio::any_io_executor>& s) : desc(s) {}
  asio::posix::stream_descriptor desc;
  int want = 0;  // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false;
  bool writing = false;
  // Set where curl closes the socket, which can be the client's end off its strand while a wait's
  // handler is reading it.
  std::atomic<bool> closed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view piece(data, len);
  t->last = std::chrono::steady_clock::now();
  if (t->request.paced) {
    switch (t->request.paced(piece, t->resume)) {
      case Take::taken:
        return len;
      case Take::later:
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case Take::refused:
        t->sink_refused = true;
        return 0;
    }
  }
  if (t->request.sink) {
    if (!t->request.sink(piece)) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    if (len > t->answer_limit - t->response.body.size()) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(piece);
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  t->last = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after a 100 Continue, say)
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->request.head && status >= 200 && !t->request.head(static_cast<int>(status), t->response.headers)) {
      t->head_refused = true;
      return 0;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

constexpr std::string_view unreached_prefix = "no connection to ";
constexpr std::string_view cancelled_text = "cancelled";
constexpr std::string_view idle_text = "nothing came within the idle limit";

bool ends_http(const Error& e, std::string_view detail) {
  const auto* h = std::get_if<HttpError>(&e.payload());
  return h != nullptr && h->message.size() > detail.size() + 2 && h->message.ends_with(detail) &&
         std::string_view(h->message).substr(h->message.size() - detail.size() - 2, 2) == ": ";
}

// The certificates of a PEM file; empty when it holds none or can't be read.
std::vector<std::unique_ptr<X509, decltype(&X509_free)>> read_certificates(const std::string& file) {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), BIO_free);
  while (in) {
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert, X509_free);
  }
  ERR_clear_error();  // the read past the last certificate fails; libcurl reports from this queue
  return certs;
}

}  // namespace

bool no_connection(const HttpError& e) { return e.status == 0 && e.message.starts_with(unreached_prefix); }

bool no_connection(const Error& e) {
  const auto* h = std::get_if<HttpError>(&e.payload());
  return h != nullptr && no_connection(*h);
}

bool cancelled(const Error& e) { return ends_http(e, cancelled_text); }
bool went_idle(const Error& e) { return ends_http(e, idle_text); }

struct Cancel::State {
  std::mutex mutex;
  bool fired = false;
  std::function<void()> hook;  // ends the transfer that armed it

  // False when the switch has fired already.
  bool arm(std::function<void()> h) {
    std::lock_guard lock(mutex);
    if (fired) return false;
    hook = std::move(h);
    return true;
  }
};

Cancel::Cancel() : s_(std::make_shared<State>()) {}

void Cancel::operator()() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(s_->mutex);
    s_->fired = true;
    hook = std::move(s_->hook);
  }
  if (hook) hook();
}

bool Cancel::fired() const {
  std::lock_guard lock(s_->mutex);
  return s_->fired;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

Result<Origin> origin_of(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string text(url);
  if (has_control(text) || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return HttpError{"not a web address"};
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return HttpError{"not a web address"};
  Origin o{lower(*scheme), lower(*host), 0};
  if (port) o.port = static_cast<std::uint16_t>(std::stoul(*port));
  return o;
}

namespace {

// A request still out holds its awaiting coroutine, whose frame holds the state, which holds the
// request: when the context shuts down with requests out, nothing would free either, nor what the
// coroutines hold (their databases, say). The context's shutdown, after its threads have ended,
// drops those requests; the context then destroys the coroutines as it does any abandoned wait.
struct Requests {
  virtual ~Requests() = default;
  virtual void abandon() = 0;
};

class Outstanding final : public asio::execution_context::service {
 public:
  using key_type = Outstanding;
  static inline asio::execution_context::id id;
  explicit Outstanding(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Requests>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(states_, [](const std::weak_ptr<Requests>& w) { return w.expired(); });
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Requests>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (const auto& w : states) {
      if (auto state = w.lock()) state->abandon();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Requests>> states_;
};

}  // namespace

struct Client::State final : Requests, std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, Options o)
      : strand(asio::make_strand(ex)), timer(strand), options(o), multi(curl_multi_init()) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Runs when no copy, request or handler holds the state any more, so nothing else touches it.
  ~State() {
    abandon();
    curl_multi_cleanup(multi);  // closes pooled connections through on_close
    for (auto& [fd, s] : sockets) {
      s->closed = true;
      (void)s->desc.release();
    }
  }

  // Drops the transfers still out, and with them the handlers of the coroutines awaiting them.
  void abandon() override {
    closing = true;
    for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
    transfers.clear();
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* st = static_cast<State*>(user);
    if (st->closing) return 0;
    if (what == CURL_POLL_REMOVE) {
      if (auto it = st->sockets.find(fd); it != st->sockets.end()) it->second->want = 0;
      return 0;
    }
    auto& s = st->sockets[fd];
    if (!s) {
      s = std::make_shared<Socket>(st->strand);
      boost::system::error_code ec;
      s->desc.assign(fd, ec);
      if (ec) {
        st->sockets.erase(fd);
        return -1;
      }
    }
    s->want = what;
    st->arm(fd, s);
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* user) {
    auto* st = static_cast<State*>(user);
    if (st->closing) return 0;
    st->timer.cancel();
    if (ms < 0) return 0;
    st->timer.expires_after(std::chrono::milliseconds(ms));
    st->timer.async_wait([w = st->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Adds the system's CA folder and the extra CA to the store of a connection's context, beside
  // the system's bundle. libcurl keeps the store it built from that bundle for the multi handle's
  // later connections only when no CA folder is set; with the folder it re-reads the bundle (220 KB,
  // some 35 ms) at every connection, all on this strand. So libcurl gets the bundle alone and we
  // add the folder, which OpenSSL looks into by hash only for a certificate the store lacks.
  // Whether libcurl loads or reuses its store before this callback or after it (its versions
  // differ), every connection's store holds all three; adding one twice changes nothing.
  static CURLcode add_trust(CURL*, void* ssl_ctx, void* user) {
    auto* st = static_cast<State*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    const char* folder = curl_version_info(CURLVERSION_NOW)->capath;
    if (folder != nullptr && X509_STORE_load_path(store, folder) != 1) return CURLE_SSL_CACERT_BADFILE;
    if (st->options.ca_file.empty()) return CURLE_OK;
    if (st->extra_ca.empty()) st->extra_ca = read_certificates(st->options.ca_file);
    if (st->extra_ca.empty()) return CURLE_SSL_CACERT_BADFILE;
    for (const auto& cert : st->extra_ca)
      if (X509_STORE_add_cert(store, cert.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  }

  static int on_close(void* user, curl_socket_t fd) {
    auto* st = static_cast<State*>(user);
    if (auto it = st->sockets.find(fd); it != st->sockets.end()) {
      it->second->closed = true;
      (void)it->second->desc.release();  // leaves the reactor; the number is ours to close
      st->sockets.erase(it);
    }
    return ::close(fd);
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
    auto w = weak_from_this();
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_read, [w, fd, s](boost::system::error_code ec) {
        s->reading = false;
        if (ec || s->closed) return;
        if (auto self = w.lock()) self->act(fd, CURL_CSELECT_IN);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_write, [w, fd, s](boost::system::error_code ec) {
        s->writing = false;
        if (ec || s->closed) return;
        if (auto self = w.lock()) self->act(fd, CURL_CSELECT_OUT);
      });
    }
    pollfd p{fd, 0, 0};
    if (s->want & CURL_POLL_IN) p.events |= POLLIN;
    if (s->want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
    int flags = 0;
    if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
    asio::post(strand, [w, fd, s, flags] {
      if (s->closed) return;
      if (auto self = w.lock()) self->act(fd, flags);
    });
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    finish();
    if (fd == CURL_SOCKET_TIMEOUT) return;
    if (auto it = sockets.find(fd); it != sockets.end() && !it->second->closed) arm(fd, it->second);
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    const Request& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(r.connect_timeout.value_or(options.connect_timeout).count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.value_or(options.timeout).count()));
    // The folder is added in add_trust, so that libcurl keeps the store it builds.
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &State::add_trust);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" || !r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    bool typed = false;
    for (const auto& [name, value] : r.headers) {
      typed = typed || lower(name) == "content-type";
      t->headers = curl_slist_append(t->headers, fmt::format("{}: {}", name, value).c_str());
    }
    // libcurl would otherwise add a form type to every body and wait for 100 Continue.
    if (!typed) t->headers = curl_slist_append(t->headers, "Content-Type:");
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &State::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    t->serial = ++serials;
    if (r.paced) {
      t->resume = [w = weak_from_this(), strand = strand, e, serial = t->serial] {
        asio::post(strand, [w, e, serial] {
          if (auto self = w.lock()) self->unpause(e, serial);
        });
      };
    }
    Transfer* raw = t.get();
    transfers.emplace(e, std::move(t));
    if (CURLMcode c = curl_multi_add_handle(multi, e); c != CURLM_OK) {
      auto owned = std::move(transfers[e]);
      transfers.erase(e);
      owned->done->complete(HttpError{fmt::format("{}: {}", owned->where, curl_multi_strerror(c))});
      return;
    }
    if (raw->request.cancel) {
      auto hook = [w = weak_from_this(), strand = strand, e, serial = raw->serial] {
        asio::post(strand, [w, e, serial] {
          if (auto self = w.lock()) self->end_early(e, serial, cancelled_text);
        });
      };
      if (!raw->request.cancel->s_->arm(std::move(hook))) {
        end_early(e, raw->serial, cancelled_text);
        return;
      }
    }
    if (raw->request.idle) {
      raw->last = std::chrono::steady_clock::now();
      raw->idle_timer = std::make_unique<asio::steady_timer>(strand);
      arm_idle(*raw);
    }
  }

  // Ends a transfer before libcurl has: cancelled, or silent past its idle limit. Taking the
  // handle out of the multi handle closes its connection, so the peer sees the end.
  void end_early(CURL* e, std::uint64_t serial, std::string_view detail) {
    auto it = transfers.find(e);
    if (closing || it == transfers.end() || it->second->serial != serial) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, e);
    t->done->complete(HttpError{fmt::format("{} {}: {}", t->request.method, t->where, detail)});
  }

  void arm_idle(Transfer& t) {
    t.idle_timer->expires_at(t.last + *t.request.idle);
    t.idle_timer->async_wait([w = weak_from_this(), e = t.easy, serial = t.serial](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->check_idle(e, serial);
    });
  }

  void check_idle(CURL* e, std::uint64_t serial) {
    auto it = transfers.find(e);
    if (closing || it == transfers.end() || it->second->serial != serial) return;
    Transfer& t = *it->second;
    auto now = std::chrono::steady_clock::now();
    if (t.paused) t.last = now;
    if (now - t.last >= *t.request.idle) {
      end_early(e, serial, idle_text);
      return;
    }
    arm_idle(t);
  }

  // A paced sink has room again; the paused piece comes again inside `curl_easy_pause`.
  void unpause(CURL* e, std::uint64_t serial) {
    auto it = transfers.find(e);
    if (closing || it == transfers.end() || it->second->serial != serial) return;
    it->second->paused = false;
    curl_easy_pause(e, CURLPAUSE_CONT);
    finish();
  }

  void finish() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      CURLcode code = m->data.result;
      auto it = transfers.find(e);
      if (it == transfers.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      transfers.erase(it);
      curl_multi_remove_handle(multi, e);
      t->done->complete(outcome(*t, code));
    }
  }

  static Result<Response> outcome(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<int>(status);
      return std::move(t.response);
    }
    if (t.too_large) return HttpError{"answer too large"};  // shown as "http: answer too large"
    std::string detail = t.error[0] != '\0' ? std::string(t.error) : curl_easy_strerror(code);
    if (t.sink_refused) detail = "the body's receiver stopped";
    if (t.head_refused) detail = "the answer's head was refused";
    curl_off_t sent_at = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    bool unreached = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                     (code == CURLE_OPERATION_TIMEDOUT && sent_at == 0);
    if (unreached) return HttpError{fmt::format("{}{}: {}", unreached_prefix, t.where, detail), 0};
    return HttpError{fmt::format("{} {}: {}", t.request.method, t.where, detail)};
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  Options options;
  CURLM* multi;
  bool closing = false;
  std::uint64_t serials = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
  // options.ca_file's certificates, read at the first TLS connection.
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> extra_ca;
};

Client::Client(asio::any_io_executor ex, Options options) {
  global_init();
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  state_ = std::make_shared<State>(std::move(ex), options);
  asio::use_service<Outstanding>(context).add(state_);
}

const Options& Client::options() const { return state_->options; }

asio::awaitable<Result<Response>> Client::send(Request request) const {
  auto origin = origin_of(request.url);
  if (!origin) co_return origin.error();
  if (origin.value().scheme != "http" && origin.value().scheme != "https")
    co_return HttpError{fmt::format("only http and https addresses are fetched, not {}", origin.value().scheme)};
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_control(name) || name.find(':') != std::string::npos || has_control(value))
      co_return HttpError{"a header can't be sent: its name or value holds a control character"};
  }
  auto t = std::make_unique<Transfer>();
  t->where = fmt::format("{}://{}:{}", origin.value().scheme, origin.value().host, origin.value().port);
  t->request = std::move(request);
  t->answer_limit = state_->options.answer_limit;
  std::shared_ptr<State> st = state_;  // the frame keeps the pool while the request is out
  Transfer* raw = t.release();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Response>)>(
      [st, raw](auto handler) {
        std::unique_ptr<Transfer> owned(raw);
        owned->done = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler));
        asio::post(st->strand, [st, owned = std::move(owned)]() mutable { st->start(std::move(owned)); });
      },
      asio::use_awaitable);
}

}  // namespace quorvella_gen::http

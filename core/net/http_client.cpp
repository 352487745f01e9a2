#include "core/net/http_client.hpp"

#include "core/net/close_on_exec.hpp"
#include "core/runtime/foreign_completion.hpp"
#include "core/text/bytes.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quorix_core::net {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// A reader that falls behind leaves at most this much body waiting; beyond it the transfer is
// paused so a slow consumer of a large download does not fill memory.
constexpr std::size_t kMaxBuffered = 1 << 20;
constexpr long kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::cancelled;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_HTTP3:
      return HttpErrorKind::protocol;
    default:
      return HttpErrorKind::other;
  }
}

bool has_location(const std::vector<Headers::Field>& fields) {
  for (const auto& f : fields) {
    if (header_name_equal(f.first, "location")) return true;
  }
  return false;
}

}  // namespace

// One exchange. The transfer thread owns the curl handle; the reader side only touches the
// fields under `mutex`.
struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::string method;
  std::chrono::milliseconds idle{0};
  CancelToken cancel;
  std::uint64_t cancel_registration = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::atomic<bool> cancel_requested{false};
  // On a loop: where wake-ups wait until curl has returned, so that a reader resumed on this
  // thread never runs inside one of curl's callbacks.
  std::vector<std::function<void()>>* held_wakes = nullptr;

  // Transfer thread only.
  bool follow_redirects = true;
  int pending_status = 0;
  std::vector<Headers::Field> pending_fields;
  bool head_published = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;

  // Shared with the reader.
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t seq = 0;
  std::vector<std::function<void()>> waiters;
  int status = 0;
  Headers headers;
  bool head_ready = false;
  std::string data;
  bool paused = false;
  bool done = false;
  std::optional<HttpError> error;

  // Call with `mutex` held; moves the waiters to `out`, to run once it is released. The list
  // keeps its room: a stream's reader waits again after every piece.
  void bump(std::vector<std::function<void()>>& out) {
    ++seq;
    changed.notify_all();
    for (auto& waiter : waiters) out.push_back(std::move(waiter));
    waiters.clear();
  }
};

namespace {

void run_all(std::vector<std::function<void()>>& fns) {
  for (auto& fn : fns) fn();
}

// Where a transfer's woken readers go: on a loop straight to the loop's held wake-ups (touched
// on its strand only, where the transfer's callbacks run), else to `local`.
std::vector<std::function<void()>>& wake_sink(Transfer& t, std::vector<std::function<void()>>& local) {
  return t.held_wakes != nullptr ? *t.held_wakes : local;
}

// Runs what wake_sink put in `local`, with the transfer's mutex released.
void wake_readers(Transfer& t, std::vector<std::function<void()>>& local) {
  if (t.held_wakes == nullptr) run_all(local);
}

}  // namespace

// One socket curl asked us to watch on the loop. The reactor watches a copy of curl's
// descriptor, ours to close: curl may close its own before it says so (a name lookup's pipe),
// and a registration of that number could then stand for another socket given the same number.
struct CurlSocketWatch {
  CurlSocketWatch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t socket)
      : descriptor(strand), fd(socket) {}
  void forget() {
    boost::system::error_code ignored;
    descriptor.close(ignored);
  }

  asio::posix::stream_descriptor descriptor;  // the copy
  curl_socket_t fd;                           // curl's
  struct stat identity {};                    // of the socket behind both
  int wanted = 0;                             // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

// What a client running on a loop keeps beside the multi handle; touched on `strand` only.
struct CurlLoop {
  explicit CurlLoop(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), curl_timer(strand), idle_timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer curl_timer;
  asio::steady_timer idle_timer;
  std::optional<Clock::time_point> idle_deadline;
  std::unordered_map<curl_socket_t, std::shared_ptr<CurlSocketWatch>> watches;
  std::vector<std::function<void()>> held_wakes;
  std::vector<std::function<void()>> spare_wakes;
};

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  explicit Engine(HttpClientOptions opts) : options(std::move(opts)) {
    global_init();
    multi = curl_multi_init();
    load_extra_ca();
    if (options.executor) {
      driver.emplace(options.executor);
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (thread.joinable()) {
      curl_multi_wakeup(multi);
      thread.join();
    }
    // On a loop nothing of ours runs any more (every handler holds the engine while it runs),
    // so what is left ends here; closing the pooled connections still reaches the watches.
    if (driver) {
      finish_all();
      run_held_wakes();
    }
    for (X509* cert : extra_certs) X509_free(cert);
    curl_multi_cleanup(multi);
    driver.reset();
  }

  void load_extra_ca() {
    if (options.extra_ca_file.empty()) return;
    std::FILE* f = std::fopen(options.extra_ca_file.c_str(), "rb");
    if (f == nullptr) {
      ca_error = "cannot read the certificate file " + options.extra_ca_file;
      return;
    }
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) extra_certs.push_back(cert);
    std::fclose(f);
    if (extra_certs.empty()) ca_error = "no certificate in " + options.extra_ca_file;
  }

  static CURLcode ssl_ctx_hook(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Engine*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : self->extra_certs) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
  }

  void ensure_thread() {
    std::call_once(thread_once, [this] { thread = std::thread([this] { loop(); }); });
  }

  void post_add(std::shared_ptr<Transfer> t) {
    if (!driver) ensure_thread();
    {
      std::lock_guard lock(mutex);
      to_add.push_back(std::move(t));
    }
    wake();
  }

  void post_cancel(std::shared_ptr<Transfer> t) {
    t->cancel_requested = true;
    {
      std::lock_guard lock(mutex);
      to_cancel.push_back(std::move(t));
    }
    wake();
  }

  void post_unpause(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      to_unpause.push_back(std::move(t));
    }
    wake();
  }

  // Has the requests above taken up: by the transfer thread, or on the loop's strand.
  void wake() {
    if (!driver) {
      curl_multi_wakeup(multi);
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (std::exchange(service_posted, true)) return;
    }
    asio::post(driver->strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->serve_requests();
    });
  }

  std::expected<std::shared_ptr<Transfer>, HttpError> start(HttpRequest& req);
  void loop();
  // Takes up added, cancelled and unpaused transfers; true once the engine is stopping.
  bool apply_requests();
  void finish_done();
  void finish_idle();
  void finish_all();
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code,
              std::optional<HttpError> forced = std::nullopt);
  static void publish_head(Transfer& t);

  // On a loop: curl tells which sockets to watch and when to call it back; the reactor wakes
  // us for them, so a piece of a body reaches its reader on the thread that read it.
  void serve_requests();
  void act(curl_socket_t fd, int events);
  void arm(const std::shared_ptr<CurlSocketWatch>& w);
  void on_ready(const std::shared_ptr<CurlSocketWatch>& w, int event, const boost::system::error_code& ec);
  void unwatch(curl_socket_t fd);
  void arm_idle_timer();
  // Resumes the readers a loop's transfers woke; called once curl has returned.
  void run_held_wakes();
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static int on_close_socket(void* user, curl_socket_t fd);

  static size_t on_header(char* buf, size_t size, size_t n, void* user);
  static size_t on_write(char* buf, size_t size, size_t n, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  // curl's sockets are close-on-exec like every other of this process (close_on_exec.hpp).
  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = socket_close_on_exec(address->family, address->socktype, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::vector<X509*> extra_certs;
  std::string ca_error;
  std::once_flag thread_once;
  std::thread thread;
  std::optional<CurlLoop> driver;

  std::mutex mutex;
  bool stopping = false;
  bool service_posted = false;
  std::vector<std::shared_ptr<Transfer>> to_add, to_cancel, to_unpause;

  // The transfer thread's, or the loop strand's.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
};

using Engine = HttpClient::Engine;

void Engine::publish_head(Transfer& t) {
  if (t.head_published) return;
  t.head_published = true;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(t.mutex);
    t.status = t.pending_status;
    for (auto& [name, value] : t.pending_fields) t.headers.add(std::move(name), std::move(value));
    t.pending_fields.clear();
    t.head_ready = true;
    t.bump(wake_sink(t, wake));
  }
  wake_readers(t, wake);
}

size_t Engine::on_header(char* buf, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * n;
  if (t.head_published) return total;  // trailers
  std::string_view line(buf, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.pending_fields.clear();
    t.pending_status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      t.pending_status = code;
    }
  } else if (line.empty()) {
    const int s = t.pending_status;
    const bool interim = s >= 100 && s < 200;
    const bool redirect =
        t.follow_redirects && s >= 300 && s < 400 && s != 304 && has_location(t.pending_fields);
    if (!interim && !redirect) publish_head(t);
  } else if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!t.pending_fields.empty()) {
      t.pending_fields.back().second += ' ';
      t.pending_fields.back().second += text::trim_bytes(line);
    }
  } else {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t.pending_fields.emplace_back(std::string(text::trim_bytes(line.substr(0, colon))),
                                    std::string(text::trim_bytes(line.substr(colon + 1))));
    }
  }
  t.last_activity = Clock::now();
  return total;
}

size_t Engine::on_write(char* buf, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * n;
  if (t.cancel_requested) return 0;
  if (!t.head_published) publish_head(t);
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(t.mutex);
    if (t.data.size() >= kMaxBuffered) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.data.append(buf, total);
    t.bump(wake_sink(t, wake));
  }
  t.last_activity = Clock::now();
  wake_readers(t, wake);
  return total;
}

int Engine::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel_requested) return 1;
  if (dlnow != t.seen_down || ulnow != t.seen_up) {
    t.seen_down = dlnow;
    t.seen_up = ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

std::expected<std::shared_ptr<Transfer>, HttpError> Engine::start(HttpRequest& req) {
  if (!ca_error.empty()) return std::unexpected(HttpError{HttpErrorKind::tls, ca_error, 0});
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    return std::unexpected(HttpError{HttpErrorKind::other, "cannot create a transfer", 0});
  }
  t->method = req.method.empty() ? "GET" : req.method;
  t->body = std::move(req.body);
  t->cancel = req.cancel;
  t->idle = req.idle_timeout.value_or(options.idle_timeout);
  t->follow_redirects = options.follow_redirects;

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Engine::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(req.connect_timeout.value_or(options.connect_timeout).count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.value_or(options.timeout).count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  if (options.pooled_idle_limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.pooled_idle_limit.count()));
  if (options.tcp_keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  }
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!extra_certs.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::ssl_ctx_hook);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  // Loopback peers (our own servers and the test fakes) are never reached through a proxy.
  {
    static const std::string no_proxy = [] {
      std::string list = "127.0.0.1,localhost,::1";
      for (const char* var : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
          list += ',';
          list += v;
          break;
        }
      }
      return list;
    }();
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  if (!options.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (driver) {
    // The reactor's copy of a socket curl closes must go with it, or the connection would
    // stay open behind curl's back.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    t->held_wakes = &driver->held_wakes;
  }

  const std::string& m = t->method;
  const bool sends_body = !t->body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  for (const auto& [name, value] : req.headers) {
    // "Name;" is how curl is told to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // Without these curl would wait for "100 Continue" before larger bodies and label every body
  // as a form.
  if (!req.headers.contains("expect")) {
    t->header_list = curl_slist_append(t->header_list, "Expect:");
  }
  if (sends_body && !req.headers.contains("content-type")) {
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // Registered before the transfer thread sees the transfer, which forgets the registration
  // when it ends. A token cancelled already marks the transfer at once, and the transfer thread
  // aborts a marked transfer at its first progress call.
  std::weak_ptr<Engine> weak = weak_from_this();
  std::weak_ptr<Transfer> weak_t = t;
  t->cancel_registration = t->cancel.on_cancel([weak, weak_t] {
    auto engine = weak.lock();
    auto transfer = weak_t.lock();
    if (engine && transfer) engine->post_cancel(transfer);
  });
  post_add(t);
  return t;
}

void Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::optional<HttpError> forced) {
  curl_multi_remove_handle(multi, t->easy);
  active.erase(t->easy);
  t->cancel.forget(t->cancel_registration);

  std::optional<HttpError> error = std::move(forced);
  if (!error && t->cancel_requested) {
    error = HttpError{HttpErrorKind::cancelled, "request cancelled", 0};
  }
  if (!error && code != CURLE_OK) {
    std::string text = t->error_buffer[0] != '\0' ? t->error_buffer : curl_easy_strerror(code);
    error = HttpError{classify(code), std::move(text), 0};
  }
  if (!error && !t->head_published) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->pending_status = static_cast<int>(status);
    publish_head(*t);
  }
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;

  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(t->mutex);
    if (error && t->head_ready) error->status = t->status;
    t->error = std::move(error);
    t->done = true;
    t->bump(wake_sink(*t, wake));
  }
  wake_readers(*t, wake);
}

bool Engine::apply_requests() {
  std::vector<std::shared_ptr<Transfer>> adds, cancels, unpauses;
  bool stop = false;
  {
    std::lock_guard lock(mutex);
    adds.swap(to_add);
    cancels.swap(to_cancel);
    unpauses.swap(to_unpause);
    stop = stopping;
    service_posted = false;
  }
  for (auto& t : adds) {
    t->last_activity = Clock::now();
    const bool added = curl_multi_add_handle(multi, t->easy) == CURLM_OK;
    active.emplace(t->easy, t);
    if (!added) {
      finish(t, CURLE_FAILED_INIT);
    } else if (t->cancel_requested) {
      finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
  }
  for (auto& t : cancels) {
    if (t->easy != nullptr && active.contains(t->easy)) finish(t, CURLE_ABORTED_BY_CALLBACK);
  }
  for (auto& t : unpauses) {
    if (t->easy == nullptr || !active.contains(t->easy)) continue;
    {
      std::lock_guard lock(t->mutex);
      if (!t->paused) continue;
      t->paused = false;
    }
    t->last_activity = Clock::now();
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
  return stop;
}

void Engine::finish_done() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    auto t = it->second;
    finish(t, msg->data.result);
  }
}

void Engine::finish_idle() {
  // Curl's own low-speed limit counts whole seconds; ours is finer and ignores the time a
  // transfer spends paused because its reader is busy.
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Transfer>> idle;
  for (auto& [easy, t] : active) {
    if (t->idle.count() <= 0) continue;
    {
      std::lock_guard lock(t->mutex);
      if (t->paused) continue;
    }
    if (now - t->last_activity > t->idle) idle.push_back(t);
  }
  for (auto& t : idle) {
    finish(t, CURLE_OPERATION_TIMEDOUT,
           HttpError{HttpErrorKind::timeout,
                     "Operation timed out: no data received for " + std::to_string(t->idle.count()) +
                         " milliseconds",
                     0});
  }
}

void Engine::finish_all() {
  std::vector<std::shared_ptr<Transfer>> left;
  for (auto& [easy, t] : active) left.push_back(t);
  for (auto& t : left) {
    finish(t, CURLE_ABORTED_BY_CALLBACK, HttpError{HttpErrorKind::cancelled, "request cancelled", 0});
  }
}

void Engine::loop() {
  for (;;) {
    if (apply_requests()) {
      finish_all();
      return;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    finish_done();
    finish_idle();

    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    // With nothing in flight there is nothing to time: every new transfer, change and stop
    // wakes the poll, so an idle engine sleeps until then.
    int wait_ms = active.empty() ? std::numeric_limits<int>::max() : 50;
    if (curl_wait >= 0 && curl_wait < wait_ms) wait_ms = static_cast<int>(curl_wait);
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

// ---- transfers on a loop --------------------------------------------------------------------

void Engine::serve_requests() {
  // A stopping engine is being destroyed, which ends what is left itself.
  if (apply_requests()) return;
  finish_done();
  arm_idle_timer();
  run_held_wakes();
}

void Engine::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  finish_done();
  run_held_wakes();
}

void Engine::run_held_wakes() {
  while (!driver->held_wakes.empty()) {
    // The two lists trade places and keep their room, so waking a reader allocates nothing.
    std::vector<std::function<void()>> wake = std::move(driver->spare_wakes);
    wake.swap(driver->held_wakes);
    run_all(wake);
    wake.clear();
    driver->spare_wakes = std::move(wake);
  }
}

void Engine::arm(const std::shared_ptr<CurlSocketWatch>& w) {
  std::weak_ptr<Engine> weak = weak_from_this();
  if ((w->wanted & CURL_POLL_IN) != 0 && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             [weak, w](const boost::system::error_code& ec) {
                               if (auto self = weak.lock()) self->on_ready(w, CURL_CSELECT_IN, ec);
                             });
  }
  if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                             [weak, w](const boost::system::error_code& ec) {
                               if (auto self = weak.lock()) self->on_ready(w, CURL_CSELECT_OUT, ec);
                             });
  }
}

void Engine::on_ready(const std::shared_ptr<CurlSocketWatch>& w, int event,
                      const boost::system::error_code& ec) {
  const bool reading = event == CURL_CSELECT_IN;
  (reading ? w->reading : w->writing) = false;
  if (ec || w->gone) return;
  if ((w->wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
  act(w->fd, event);
  // Waiting again re-registers the descriptor with the reactor, which reports it at once when
  // curl left it ready (a read budget used up, a body partly sent): no readiness is lost to the
  // reactor's edge triggering.
  if (!w->gone) arm(w);
}

void Engine::unwatch(curl_socket_t fd) {
  auto found = driver->watches.find(fd);
  if (found == driver->watches.end()) return;
  found->second->gone = true;
  found->second->forget();
  driver->watches.erase(found);
}

void Engine::arm_idle_timer() {
  // Only a new, unpaused or finished transfer moves the earliest deadline earlier than the armed
  // one; progress only moves it later, and a timer that fires early re-arms itself.
  std::optional<Clock::time_point> earliest;
  for (auto& [easy, t] : active) {
    if (t->idle.count() <= 0) continue;
    {
      std::lock_guard lock(t->mutex);
      if (t->paused) continue;
    }
    const auto deadline = t->last_activity + t->idle;
    if (!earliest || deadline < *earliest) earliest = deadline;
  }
  if (!earliest) return;
  if (driver->idle_deadline && *driver->idle_deadline <= *earliest) return;
  driver->idle_deadline = *earliest;
  driver->idle_timer.expires_at(*earliest + std::chrono::milliseconds(1));
  driver->idle_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->driver->idle_deadline.reset();
    self->finish_idle();
    self->arm_idle_timer();
    self->run_held_wakes();
  });
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& self = *static_cast<Engine*>(user);
  if (what == CURL_POLL_REMOVE) {
    self.unwatch(fd);
    return 0;
  }
  auto& w = self.driver->watches[fd];
  if (w) {
    // Curl may close a descriptor and open another under the same number in one call (the
    // name lookup's pipe, then the connection) without removing the first: the copy then
    // still stands for the old one.
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_ino != w->identity.st_ino || now.st_dev != w->identity.st_dev) {
      w->gone = true;
      w->forget();
      w.reset();
    }
  }
  if (!w) {
    auto fresh = std::make_shared<CurlSocketWatch>(self.driver->strand, fd);
    // Close-on-exec: child processes started meanwhile must not keep the connection open.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    boost::system::error_code ec;
    if (copy >= 0 && ::fstat(copy, &fresh->identity) == 0) fresh->descriptor.assign(copy, ec);
    if (!fresh->descriptor.is_open()) {
      if (copy >= 0) ::close(copy);
      self.driver->watches.erase(fd);
      return -1;
    }
    w = std::move(fresh);
  }
  w->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  self.arm(w);
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& self = *static_cast<Engine*>(user);
  auto& timer = self.driver->curl_timer;
  if (timeout_ms < 0) {
    timer.cancel();
    return 0;
  }
  // Curl must not be called back from inside this callback: even "now" goes through the timer.
  timer.expires_after(std::chrono::milliseconds(timeout_ms));
  timer.async_wait([weak = self.weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto engine = weak.lock()) engine->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

int Engine::on_close_socket(void* user, curl_socket_t fd) {
  // Our copy goes too, or the connection would stay open behind curl's back.
  static_cast<Engine*>(user)->unwatch(fd);
  return ::close(fd);
}

// ---- waiting for a transfer to change -------------------------------------------------------

namespace {

// Completes when the transfer's sequence number moves past `seen`. A cancellation of the
// awaiting task cancels the transfer, whose end then completes the wait.
awaitable<void> wait_change(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, std::uint64_t seen) {
  // Kept out of the co_await expression: GCC 12 destroys temporaries with captures that appear
  // inside one twice.
  auto initiation = [engine, t, seen](auto handler) {
    using Handler = decltype(handler);
    using Slot = asio::associated_cancellation_slot_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    struct Holder {
      Handler handler;
      asio::executor_work_guard<decltype(executor)> work;
      Slot slot;
    };
    auto holder = std::make_shared<Holder>(Holder{std::move(handler), asio::make_work_guard(executor), slot});
    if (holder->slot.is_connected()) {
      holder->slot.assign([engine, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        if (auto tr = weak.lock()) engine->post_cancel(tr);
      });
    }
    auto resume = [holder]() {
      if (holder->slot.is_connected()) holder->slot.clear();
      auto h = std::move(holder->handler);
      holder->work.reset();
      std::move(h)();
    };
    // A waiter is woken by the transfer thread, or on a loop once curl has returned: when that
    // loop also runs the waiting task, the task goes on right here, on the thread that read the
    // data, without a turn through the loop's queue; any other executor gets it posted.
    auto woken = [holder, resume]() {
      quorix_core::runtime::ForeignCompletion counted;  // declared first: outlives the executor copy
      asio::dispatch(holder->work.get_executor(), resume);
    };
    bool ready = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->seq != seen) {
        ready = true;
      } else {
        t->waiters.push_back(woken);
      }
    }
    // Never from inside the initiation itself.
    if (ready) asio::defer(holder->work.get_executor(), resume);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

// Hands every piece the transfer reads to `sink`, on the awaiting task's executor while the task
// still waits; completes with true once `sink` held, with false once nothing but the transfer's
// end or error is left to take. Until then a piece costs the reader no resumption, no frame and no
// allocation of its buffer. A cancellation of the awaiting task cancels the transfer, whose end
// then completes the wait.
awaitable<bool> forward_pieces(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t,
                               std::uint64_t seen, HttpStream::PieceSink& sink) {
  // Kept out of the co_await expression, as in wait_change.
  auto initiation = [engine, t, seen, &sink](auto handler) {
    using Handler = decltype(handler);
    using Slot = asio::associated_cancellation_slot_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    using Executor = decltype(executor);
    struct Forwarding : std::enable_shared_from_this<Forwarding> {
      Forwarding(Handler h, Executor ex, Slot s, std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tr,
                 HttpStream::PieceSink* out)
          : handler(std::move(h)),
            work(asio::make_work_guard(ex)),
            slot(s),
            engine(std::move(e)),
            t(std::move(tr)),
            sink(out) {}

      void complete(bool held) {
        if (slot.is_connected()) slot.clear();
        auto h = std::move(handler);
        work.reset();
        std::move(h)(held);
      }

      // With the transfer's mutex held: the next change runs deliver() on the task's executor,
      // right away when the transfer's loop also runs the task (as in wait_change).
      void wait_locked() {
        t->waiters.push_back([self = this->shared_from_this()] {
          quorix_core::runtime::ForeignCompletion counted;  // declared first: outlives the executor copy
          asio::dispatch(self->work.get_executor(), [self] { self->deliver(); });
        });
      }

      void deliver() {
        for (;;) {
          bool unpause = false;
          {
            std::lock_guard lock(t->mutex);
            if (t->data.empty()) {
              if (!t->done) {
                wait_locked();
                return;
              }
              break;
            }
            // The two buffers trade places and keep their room, so a piece allocates nothing.
            piece.clear();
            piece.swap(t->data);
            unpause = t->paused;
          }
          if (unpause) engine->post_unpause(t);
          if (!(*sink)(piece)) {
            complete(true);
            return;
          }
        }
        complete(false);
      }

      Handler handler;
      asio::executor_work_guard<Executor> work;
      Slot slot;
      std::shared_ptr<Engine> engine;
      std::shared_ptr<Transfer> t;
      HttpStream::PieceSink* sink;
      std::string piece;
    };
    auto forwarding = std::make_shared<Forwarding>(std::move(handler), executor, slot, engine, t, &sink);
    if (forwarding->slot.is_connected()) {
      forwarding->slot.assign([engine, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        if (auto tr = weak.lock()) engine->post_cancel(tr);
      });
    }
    bool ready = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->seq != seen) {
        ready = true;
      } else {
        forwarding->wait_locked();
      }
    }
    // Never from inside the initiation itself.
    if (ready) asio::defer(forwarding->work.get_executor(), [forwarding] { forwarding->deliver(); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                     asio::use_awaitable);
}

void wait_change_blocking(Transfer& t, std::unique_lock<std::mutex>& lock, std::uint64_t seen) {
  t.changed.wait(lock, [&] { return t.seq != seen; });
}

}  // namespace

// ---- HttpRequest ---------------------------------------------------------------------------

HttpRequest& HttpRequest::range(std::uint64_t first, std::optional<std::uint64_t> last) {
  std::string value = "bytes=" + std::to_string(first) + "-";
  if (last) value += std::to_string(*last);
  headers.set("Range", std::move(value));
  return *this;
}

// ---- HttpStream ----------------------------------------------------------------------------

struct HttpStream::Impl {
  ~Impl() {
    bool finished = false;
    {
      std::lock_guard lock(t->mutex);
      finished = t->done;
    }
    if (!finished) engine->post_cancel(t);
  }

  // Takes what is there: data, the end, or the error. Empty when the reader must wait.
  std::optional<std::expected<std::optional<std::string>, HttpError>> take(std::uint64_t& seen) {
    bool unpause = false;
    std::optional<std::expected<std::optional<std::string>, HttpError>> out;
    {
      std::lock_guard lock(t->mutex);
      if (!t->data.empty()) {
        std::string chunk;
        chunk.swap(t->data);
        unpause = t->paused;
        out.emplace(std::optional<std::string>(std::move(chunk)));
      } else if (t->done) {
        if (t->error) {
          out.emplace(std::unexpected(*t->error));
        } else {
          out.emplace(std::optional<std::string>());
        }
      } else {
        seen = t->seq;
      }
    }
    if (unpause) engine->post_unpause(t);
    return out;
  }

  std::shared_ptr<Engine> engine;
  std::shared_ptr<Transfer> t;
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

int HttpStream::status() const { return impl_->t->status; }
const Headers& HttpStream::headers() const { return impl_->t->headers; }

awaitable<std::expected<std::optional<std::string>, HttpError>> HttpStream::next() {
  for (;;) {
    std::uint64_t seen = 0;
    if (auto got = impl_->take(seen)) co_return std::move(*got);
    co_await wait_change(impl_->engine, impl_->t, seen);
  }
}

std::expected<std::optional<std::string>, HttpError> HttpStream::next_blocking() {
  for (;;) {
    std::uint64_t seen = 0;
    if (auto got = impl_->take(seen)) return std::move(*got);
    std::unique_lock lock(impl_->t->mutex);
    wait_change_blocking(*impl_->t, lock, seen);
  }
}

awaitable<std::expected<bool, HttpError>> HttpStream::forward(PieceSink sink) {
  for (;;) {
    std::uint64_t seen = 0;
    if (auto got = impl_->take(seen)) {
      if (!*got) co_return std::unexpected(std::move(got->error()));
      if (!**got) co_return true;
      if (!sink(***got)) co_return false;
      continue;
    }
    if (co_await forward_pieces(impl_->engine, impl_->t, seen, sink)) co_return false;
  }
}

awaitable<std::expected<std::string, HttpError>> HttpStream::read_all() {
  std::string body;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    body += **chunk;
  }
}

std::expected<std::string, HttpError> HttpStream::read_all_blocking() {
  std::string body;
  for (;;) {
    auto chunk = next_blocking();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return body;
    body += **chunk;
  }
}

// ---- HttpClient ----------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : engine_(std::make_shared<Engine>(std::move(options))) {}

const HttpClientOptions& HttpClient::options() const { return engine_->options; }

awaitable<std::expected<HttpStream, HttpError>> HttpClient::open(HttpRequest request) {
  auto engine = engine_;
  auto started = engine->start(request);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto impl = std::make_unique<HttpStream::Impl>();
  impl->engine = engine;
  impl->t = *started;
  auto t = impl->t;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(t->mutex);
      if (t->head_ready) break;
      if (t->done) co_return std::unexpected(t->error.value_or(HttpError{}));
      seen = t->seq;
    }
    co_await wait_change(engine, t, seen);
  }
  co_return HttpStream(std::move(impl));
}

std::expected<HttpStream, HttpError> HttpClient::open_blocking(HttpRequest request) {
  auto started = engine_->start(request);
  if (!started) return std::unexpected(std::move(started.error()));
  auto impl = std::make_unique<HttpStream::Impl>();
  impl->engine = engine_;
  impl->t = *started;
  {
    auto& t = *impl->t;
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.head_ready || t.done; });
    if (!t.head_ready) return std::unexpected(t.error.value_or(HttpError{}));
  }
  return HttpStream(std::move(impl));
}

awaitable<std::expected<HttpResponse, HttpError>> HttpClient::request(HttpRequest request) {
  auto stream = co_await open(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto body = co_await stream->read_all();
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return HttpResponse{stream->status(), stream->headers(), std::move(*body)};
}

std::expected<HttpResponse, HttpError> HttpClient::request_blocking(HttpRequest request) {
  auto stream = open_blocking(std::move(request));
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto body = stream->read_all_blocking();
  if (!body) return std::unexpected(std::move(body.error()));
  return HttpResponse{stream->status(), stream->headers(), std::move(*body)};
}

namespace {

HttpError stopped_by_callback(int status) {
  return HttpError{HttpErrorKind::cancelled, "request cancelled", status};
}

}  // namespace

awaitable<std::expected<int, HttpError>> HttpClient::stream(HttpRequest request, HeadCallback on_head,
                                                            ChunkCallback on_chunk) {
  auto stream = co_await open(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (on_head && !on_head(stream->status(), stream->headers())) {
    co_return std::unexpected(stopped_by_callback(stream->status()));
  }
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return stream->status();
    if (on_chunk && !on_chunk(**chunk)) co_return std::unexpected(stopped_by_callback(stream->status()));
  }
}

std::expected<int, HttpError> HttpClient::stream_blocking(HttpRequest request, HeadCallback on_head,
                                                          ChunkCallback on_chunk) {
  auto stream = open_blocking(std::move(request));
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (on_head && !on_head(stream->status(), stream->headers())) {
    return std::unexpected(stopped_by_callback(stream->status()));
  }
  for (;;) {
    auto chunk = stream->next_blocking();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return stream->status();
    if (on_chunk && !on_chunk(**chunk)) return std::unexpected(stopped_by_callback(stream->status()));
  }
}

// ---- URLs ----------------------------------------------------------------------------------

namespace {

void percent_encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return std::string(url);
  const auto hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string out(base);
  const auto q = base.find('?');
  char sep = q == std::string_view::npos ? '?' : (q + 1 == base.size() || base.back() == '&') ? '\0' : '&';
  for (const auto& [k, v] : params) {
    if (sep != '\0') out += sep;
    percent_encode(out, k);
    out += '=';
    percent_encode(out, v);
    sep = '&';
  }
  out += fragment;
  return out;
}

}  // namespace quorix_core::net

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/net/http_client.hpp"
#include "tests/support/temp_home.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace net = quorix_core::net;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A fresh key and a self-signed certificate that is its own authority, naming `alt_name`
// ("IP:127.0.0.1" or "DNS:...") as the only subject alternative name.
struct TestCertificate {
  explicit TestCertificate(const char* alt_name) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("quorix test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, alt_name}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void write_pem(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
  }

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// An HTTPS peer on 127.0.0.1 answering every request with "secure".
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& certificate)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_use_certificate(context_.native_handle(), certificate.cert);
    SSL_CTX_use_PrivateKey(context_.native_handle(), certificate.key);
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), context_);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, nothrow);
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, nothrow);
    if (rec) co_return;
    http::response<http::string_body> res(http::status::ok, 11);
    res.body() = "secure";
    res.keep_alive(false);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
    if (wec) co_return;
    co_await stream.async_shutdown(nothrow);
  }

  asio::io_context io_;
  ssl::context context_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

net::HttpClientOptions trusting_file(std::string path) {
  net::HttpClientOptions options;
  options.extra_ca_file = std::move(path);
  return options;
}

net::HttpRequest get(const std::string& url) {
  net::HttpRequest r;
  r.url = url;
  return r;
}

}  // namespace

TEST(HttpTls, UnknownAuthoritiesAndWrongNamesAreRefusedAndAPassedAuthorityIsTrusted) {
  quorix_test::TempDir dir;
  TestCertificate good("IP:127.0.0.1");
  TestCertificate elsewhere("DNS:elsewhere.invalid");
  const std::string good_ca = (dir.path() / "good.pem").string();
  const std::string elsewhere_ca = (dir.path() / "elsewhere.pem").string();
  good.write_pem(good_ca);
  elsewhere.write_pem(elsewhere_ca);
  TlsServer good_server(good);
  TlsServer elsewhere_server(elsewhere);

  net::HttpClient system_only;
  auto refused = system_only.request_blocking(get(good_server.url()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, net::HttpErrorKind::tls) << refused.error().message;

  net::HttpClient trusting(trusting_file(good_ca));
  auto accepted = trusting.request_blocking(get(good_server.url()));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, "secure");

  // Trusted authority, but the certificate names another host.
  net::HttpClient trusting_elsewhere(trusting_file(elsewhere_ca));
  auto mismatch = trusting_elsewhere.request_blocking(get(elsewhere_server.url()));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, net::HttpErrorKind::tls) << mismatch.error().message;

  net::HttpClient missing_file(trusting_file((dir.path() / "absent.pem").string()));
  auto unreadable = missing_file.request_blocking(get(good_server.url()));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, net::HttpErrorKind::tls);
}

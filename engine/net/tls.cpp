/*
 * Sets up the one client context from which HttpClient makes its TLS streams, leaving TLS 1.2 as
 * the lowest version.
 */
#include "engine/net/tls.h"

#include <boost/asio/ssl/context.hpp>

namespace krv::net {

TlsContext::TlsContext() : ctx_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)) {
  ctx_->set_default_verify_paths();  // honours SSL_CERT_FILE / SSL_CERT_DIR
  ctx_->set_verify_mode(boost::asio::ssl::verify_peer);
  ctx_->set_options(boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                    boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
}

// Defined here because unique_ptr needs the complete context type to delete it.
TlsContext::~TlsContext() = default;

}  // namespace krv::net

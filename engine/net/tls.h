#pragma once
// The TLS client context: peers verified against the system's CA store.

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace krv::net {

class TlsContext {
 public:
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  boost::asio::ssl::context& native() { return *ctx_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace krv::net

#include "config/address.h"

#include <gtest/gtest.h>

namespace krv::config {
namespace {

TEST(ShownAddress, SchemeHostAndPortOnly) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"https://mainnet.helius-rpc.com/?api-key=SECRET", "https://mainnet.helius-rpc.com"},
      {"https://me:SECRET@rpc.example:8899/v1/SECRET?k=SECRET#SECRET", "https://rpc.example:8899"},
      {"https://rpc.example/SECRET", "https://rpc.example"},
      {"https://rpc.example.com:8899/", "https://rpc.example.com:8899"},
      {"http://127.0.0.1:8899?token=SECRET", "http://127.0.0.1:8899"},
      {"http://[::1]:8899/", "http://[::1]:8899"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:1.2.3.4]"},
      {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]"},
      {"http://[v1.x]", "http://[v1.x]"},
      {"wss://rpc.example", "wss://rpc.example"},
      {"web+s3.v-2://rpc.example/SECRET", "web+s3.v-2://rpc.example"},
      {"HTTPS://Rpc.Example/", "HTTPS://Rpc.Example"},  // as written
      {"http://host:/x", "http://host:"},
      {"http://r%41/x?a=%20#f", "http://r%41"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_address(c.text), std::optional<std::string>(c.shown)) << c.text;
}

TEST(ShownAddress, NothingForTextThatIsNotAnAbsoluteAddressWithAHost) {
  for (const char* text : {
           "",
           "rpc.example/SECRET",                // no scheme
           "host/?api-key=SECRET&cb=http://x",  // "://" only in the query
           "1http://rpc.example/SECRET",        // a scheme starts with a letter
           "mailto:me@example.com",             // no host part
           "http://",
           "http://:8899",
           "http://SECRET@/",
           "http://host:abc",
           "http://host:10b",
           "https://a@SECRET@host/",
           "https://exa mple.com",
           "https://x/a b",
           "https://x/%zz",
           "https://x/?q=%4",
           "https://host#frag#x",
           "http://[::1",
           "http://[::1]x",
           "http://[::g]",
           "http://[1::2::3]",
           "http://[1:2:3:4:5:6:7:8:9]",
           "http://[::256.1.1.1]",
           "http://r\xC3\xA9seau.example/",
       })
    EXPECT_EQ(shown_address(text), std::nullopt) << text;
}

}  // namespace
}  // namespace krv::config

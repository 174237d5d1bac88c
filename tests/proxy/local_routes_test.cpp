#include "proxy/local_routes.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zelto {
namespace {

struct AddressCase {
  const char* name;
  const char* typed;
  const char* origin;  // nullptr: invalid
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class ServerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddress, becomes_the_origin_that_setup_stores) {
  auto url = normalise_server_address(GetParam().typed);
  if (!GetParam().origin) {
    EXPECT_FALSE(url) << url->str();
    return;
  }
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin(), GetParam().origin);
  EXPECT_EQ(url->str(), std::string(GetParam().origin) + "/");
}

INSTANTIATE_TEST_SUITE_P(
    Typed, ServerAddress,
    ::testing::Values(
        AddressCase{"host_with_space_and_three_slashes", "  zelto.example.com/// ", "https://zelto.example.com"},
        AddressCase{"unicode_spaces_around", "\u00a0\u3000zelto.example.com\u2003\n", "https://zelto.example.com"},
        AddressCase{"http_with_port_path_and_query", "http://tasks.example.org:8080/app/boards?x=1",
                    "http://tasks.example.org:8080"},
        AddressCase{"explicit_default_port", "https://zelto.example.com:443", "https://zelto.example.com"},
        AddressCase{"capitals", "HTTPS://Zelto.Example.COM/", "https://zelto.example.com"},
        AddressCase{"user_information_dropped", "https://ada:secret@zelto.example.com/", "https://zelto.example.com"},
        AddressCase{"ftp", "ftp://files.example.com", nullptr},
        AddressCase{"empty", "", nullptr},
        AddressCase{"only_spaces_and_slashes", "  /// ", nullptr},
        AddressCase{"javascript", "javascript://alert(1)", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto

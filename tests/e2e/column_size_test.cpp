// Texts that the columns they are stored in would not take (too long, or no UTF-8) are refused with a 400
// naming the parameter, before the database sees them, on every endpoint family that writes them.
#include "harness.h"

namespace e2e {
namespace {

using ColumnSizeTest = E2ETest;

// Each case sends an otherwise plausible form in which one field breaks a limit, and checks the
// refusal. Afterwards the tables are counted, and one activation with texts exactly at the limits
// must pass, so a service that refused everything would fail too.
TEST_F(ColumnSizeTest, OverLongTextsAreRefusedWith400) {
  // Each length is one past a limit: 129 for 128, 65 for 64, 33 for 32.
  const std::string at129(129, 'n'), at65(65, 's'), at33(33, 'v'), han129 = [] {
    std::string s;
    // The fill constructor repeats a single char, and this character takes three bytes in UTF-8,
    // hence the loop: 129 characters, 387 bytes.
    for (int i = 0; i < 129; ++i) s += "网";
    return s;
  }();
  // 65536 is one more than 65535, the largest length that 16 bits can express.
  const std::string memo(65536, 'm');
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    Form form;
    // The parameter the refusal must name. For a list such as phones or sns that is the whole
    // list's parameter, though only one entry is too long.
    const char* arg;
    // Cases that leave this out expect the length message; the one with broken UTF-8 overrides it.
    const char* refusal = "is longer than";
  };
  // Lengths built in place also land one over: 61 zeros plus "1001" make 65 characters, "1.0."
  // plus 29 digits make 33. The overlong entry comes last in phones and first in sns, so checking
  // only one end of a list would not do.
  const Case cases[] = {
      {"network of a device",
       "POST",
       "/api/device/active",
       {{"sid", "srv-1"},
        {"secret", kSecretA},
        {"sn", "BS1-24A1-00001"},
        {"operate", "ask"},
        {"netid", at129}},
       "netid"},
      {"network counted in characters",
       "POST",
       "/api/device/active",
       {{"sid", "srv-1"},
        {"secret", kSecretA},
        {"sn", "BS1-24A1-00001"},
        {"operate", "ask"},
        {"netid", han129}},
       "netid"},
      {"network that is no UTF-8",
       "POST",
       "/api/device/active",
       {{"sid", "1001"},
        {"secret", kSecretA},
        {"sn", "BS1-24A1-00001"},
        {"operate", "ask"},
        {"netid", "a\xff\xfe"}},
       "netid",
       "not valid UTF-8"},
      {"server of a device",
       "POST",
       "/api/device/active",
       {{"sid", std::string(61, '0') + "1001"},
        {"secret", kSecretA},
        {"sn", "BS1-24A1-00001"},
        {"operate", "ask"}},
       "sid"},
      {"serial of a device",
       "POST",
       "/api/device/unactive",
       {{"sid", "srv-1"}, {"secret", kSecretA}, {"sn", at65}},
       "sn"},
      {"distributor name",
       "POST",
       "/api/ui/distributor",
       {{"t", kAdminToken}, {"code", "1009"}, {"name", at129}, {"apps", "AppA"}},
       "name"},
      {"product name",
       "POST",
       "/api/ui/app",
       {{"t", kAdminToken}, {"prod", "AppZ"}, {"name", at129}},
       "name"},
      {"release note",
       "POST",
       "/api/ui/app/rel",
       {{"t", kAdminToken}, {"file", "AppA_3.1.0.apk"}, {"memo", memo}},
       "memo"},
      {"publication note",
       "POST",
       "/api/ui/app/pub",
       {{"t", kAdminToken}, {"prod", "AppA"}, {"rev", "3"}, {"memo", memo}},
       "memo"},
      {"gray phone",
       "POST",
       "/api/ui/app/pub",
       {{"t", kAdminToken}, {"prod", "AppA"}, {"rev", "3"}, {"phones", "13800000001, " + at65}},
       "phones"},
      {"gray firmware device",
       "POST",
       "/api/ui/pub/fw/device",
       {{"t", kAdminToken}, {"ver", "1.0.0"}, {"sns", at65 + ",BS1-24A1-00001"}},
       "sns"},
      {"gray firmware network",
       "POST",
       "/api/ui/pub/fw/device",
       {{"t", kAdminToken}, {"ver", "1.0.0"}, {"sns", "BS1-24A1-00001"}, {"network", at33}},
       "network"},
      {"interim version",
       "POST",
       "/api/fwver/interim",
       {{"t", kAdminToken}, {"ver", "1.0." + std::string(29, '1')}},
       "ver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Call(c.method, c.path, c.form);
    // The HTTP status stays 200 even for a refusal; the 400 is the code inside the answer.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code(), 400) << a.raw.substr(0, 300);
    EXPECT_NE(a.mesg().find(c.refusal), std::string::npos) << a.mesg();
    // The closing parenthesis keeps "sn" from matching a message about "sns".
    EXPECT_NE(a.mesg().find(std::string("(arg: ") + c.arg + ")"), std::string::npos) << a.mesg();
  }
  // Nothing of it reached the tables.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM device WHERE CHAR_LENGTH(network) > 64 OR CHAR_LENGTH(servicer) > 64"), 0);
  // Only the product name case uses AppZ, so a row here could come only from that refused request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM def_app WHERE prod='AppZ'"), 0);

  // At the sizes themselves the texts are taken (the server's id is compared as a number).
  Answer fits = Call("POST", "/api/device/active",
                     {{"sid", std::string(60, '0') + "1001"},
                      {"secret", kSecretA},
                      {"sn", "BS1-24A1-00001"},
                      {"operate", "ask"},
                      {"netid", std::string(128, 'n')}});
  EXPECT_EQ(fits.code(), 200) << fits.raw;
  // A servicer of 64 characters shows that the zero-padded text was stored as sent, not shortened
  // to "1001".
  EXPECT_EQ(count("SELECT COUNT(*) FROM device WHERE CHAR_LENGTH(network)=128 AND CHAR_LENGTH(servicer)=64"),
            1);
}

}  // namespace
}  // namespace e2e

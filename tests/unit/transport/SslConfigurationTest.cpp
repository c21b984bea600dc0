// The SSL configuration export reader: value rules, the numeric bit-sum
// acceptance, the password after ':', and refusal of broken files.
#include "transport/SslConfiguration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TlsWorld.h"

using namespace pantu;

namespace {

// Every body is wrapped in these two strings because parseText requires the SSLConfigsExport root
// with an SSLConfigs element inside; BrokenFilesYieldNothing shows that renaming either element
// makes the file refused.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SSLConfigsExport>\n<SSLConfigs>\n";
const char kTail[] = "</SSLConfigs>\n</SSLConfigsExport>\n";

// Tags whose bits sum to exactly 31166, the accepted minimum.
const char kMinimal[] =
    "<CAFile>/ca.pem</CAFile>\n<CertificateFile>/c.pem</CertificateFile>\n"
    "<CipherList>HIGH</CipherList>\n<PrivateKeyFile>/k.pem</PrivateKeyFile>\n"
    "<PrivateKeyType>RSA</PrivateKeyType>\n<VerifyDepth>3</VerifyDepth>\n<VerifyPeer>yes</VerifyPeer>\n"
    "<Ciphersuites>TLS_AES_128_GCM_SHA256</Ciphersuites>\n<TLSMaxVersion>TLSv1.3</TLSMaxVersion>\n"
    "<TLSMinVersion>TLSv1.2</TLSMinVersion>\n<Type>false</Type>\n";

// When password is nullopt, the file's own PrivateKeyPassword is kept. A value given here replaces
// it, as PasswordAfterTheColonReplacesTheFilesPassword shows.
std::optional<SslConfiguration> parse(const std::string& body, std::optional<std::wstring> password = std::nullopt) {
    return SslConfiguration::parseText(kHead + body + kTail, password);
}

// One tag added to the minimal set, or replacing its own line there.
std::optional<SslConfiguration> with(const std::string& tag, const std::string& value,
                                     std::string* refusal = nullptr) {
    // Starting from kMinimal keeps the bit sum at the accepted minimum, so each case changes only
    // the one field under test.
    std::string body = kMinimal;
    const std::string open = "<" + tag + ">";
    // Example: with("VerifyDepth", "12") finds "<VerifyDepth>" and replaces that whole line, so
    // the tag still appears only once. A tag missing from kMinimal, such as Protocols, is appended
    // after the last line instead.
    const size_t at = body.find(open);
    // Each line in kMinimal ends in '\n', so the replaced span (up to and including that newline)
    // takes in exactly one line, and the new line keeps the same ending.
    const std::string line = open + value + "</" + tag + ">\n";
    if (at == std::string::npos) body += line;
    else body.replace(at, body.find('\n', at) - at + 1, line);
    // The refusal pointer is passed through so that tests can read the exact message given for a
    // refused value; null means the caller does not want it.
    return SslConfiguration::parseText(kHead + body + kTail, std::nullopt, refusal);
}

}  // namespace

// Every field is held as a string, even after conversion. The expectations below pin conversions
// such as "RSA" to "2", "yes" to "1" and "false" to "0", while paths and cipher strings are kept
// as written.
TEST(SslConfiguration, MinimalSetIsAcceptedWithItsFields) {
    const auto c = parse(kMinimal);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->bitsSeen(), 31166u);
    EXPECT_EQ(c->CAfile, "/ca.pem");
    EXPECT_EQ(c->CertFile, "/c.pem");
    EXPECT_EQ(c->KeyFile, "/k.pem");
    EXPECT_EQ(c->CipherList, "HIGH");
    EXPECT_EQ(c->KeyType, "2");
    EXPECT_EQ(c->VerifyDepth, "3");
    EXPECT_EQ(c->VerifyPeer, "1");
    EXPECT_EQ(c->TLSMaxVersion, "32");
    EXPECT_EQ(c->TLSMinVersion, "16");
    EXPECT_EQ(c->Role, "0");
    EXPECT_EQ(c->Ciphersuites, "TLS_AES_128_GCM_SHA256");
}

// Each row gives the tag, its raw value, a pointer to the SslConfiguration member that should
// receive it, and the expected stored text. Several rows show that numbers are not copied as
// written: "17" becomes "16", and a VerifyDepth of "0" or "deep" becomes "9".
TEST(SslConfiguration, ValueRules) {
    struct Case {
        const char* tag;
        const char* value;
        std::string SslConfiguration::*field;
        const char* expected;
    } cases[] = {
        {"Protocols", "TLSv1.2 TLSv1.3", &SslConfiguration::Protocols, "48"},
        {"Protocols", "TLSv1", &SslConfiguration::Protocols, "28"},
        {"Protocols", "7", &SslConfiguration::Protocols, "6"},
        {"Protocols", "SSLv3", &SslConfiguration::Protocols, "0"},
        {"TLSMaxVersion", "TLSv1", &SslConfiguration::TLSMaxVersion, "0"},  // no "TLSv1" rule here
        {"TLSMinVersion", "17", &SslConfiguration::TLSMinVersion, "16"},
        {"VerifyDepth", "0", &SslConfiguration::VerifyDepth, "9"},
        {"VerifyDepth", "deep", &SslConfiguration::VerifyDepth, "9"},
        {"VerifyDepth", "12", &SslConfiguration::VerifyDepth, "12"},
        {"PrivateKeyType", "DSA", &SslConfiguration::KeyType, "1"},
        {"PrivateKeyType", "EC", &SslConfiguration::KeyType, "0"},
        {"PrivateKeyType", "2", &SslConfiguration::KeyType, "2"},
        {"Type", "true", &SslConfiguration::Role, "1"},
        // Forward-secret suites only, unless the file names its own list.
        {"CipherList", "", &SslConfiguration::CipherList,
         "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!DSS"},
        {"CipherList", "AES128-SHA", &SslConfiguration::CipherList, "AES128-SHA"},
        {"PrivateKeyPassword", "czNjcmV0", &SslConfiguration::Password, "s3cret"},
        {"CAFile", "/path with blanks.pem  \r", &SslConfiguration::CAfile, "/path with blanks.pem"},
        {"CAFilePath", "/etc/ssl/certs", &SslConfiguration::CApath, "/etc/ssl/certs"},
    };
    for (const Case& c : cases) {
        const auto config = with(c.tag, c.value);
        // ASSERT stops at the first row that fails to parse, and the streamed tag=value names that
        // row in the failure output.
        ASSERT_TRUE(config.has_value()) << c.tag << "=" << c.value;
        // ".*" applies the member pointer from the row, so a single loop can check a different
        // field for each case.
        EXPECT_EQ((*config).*(c.field), c.expected) << c.tag << "=" << c.value;
    }
}

// A verification switch is on or off only when its value says so plainly;
// anything else is refused with the tag named (a guess could turn a check
// off), and an empty value leaves the default.
TEST(SslConfiguration, VerificationSwitches) {
    // Matching ignores letter case, and any plain number counts as a number, so "2" turns the
    // switch on and "00" turns it off. An empty value gives an empty field, meaning the default is
    // left in place.
    const std::pair<const char*, const char*> values[] = {
        {"1", "1"},   {"yes", "1"}, {"YES", "1"},    {"True", "1"},  {"on", "1"},    {"oN", "1"},
        {"2", "1"},   {"0", "0"},   {"no", "0"},     {"No", "0"},    {"FALSE", "0"}, {"off", "0"},
        {"", ""},     {"00", "0"},
    };
    // Both switches share the same table, and the member pointer is chosen by comparing the tag's
    // text.
    for (const char* tag : {"VerifyPeer", "VerifyHost"}) {
        std::string SslConfiguration::*field =
            std::string(tag) == "VerifyPeer" ? &SslConfiguration::VerifyPeer : &SslConfiguration::VerifyHost;
        for (const auto& [value, expected] : values) {
            const auto config = with(tag, value);
            ASSERT_TRUE(config.has_value()) << tag << "=" << value;
            EXPECT_EQ((*config).*field, expected) << tag << "=" << value;
        }
        // These values are near misses: prefixes, trailing text, signs, hex notation and two
        // words. Each must make the whole file fail, not just fall back to a default.
        for (const char* bad : {"maybe", "y", "yes please", "1x", "-1", "enabled", "0x1", "on off"}) {
            std::string refusal;
            EXPECT_FALSE(with(tag, bad, &refusal).has_value()) << tag << "=" << bad;
            // The refusal text must match exactly, with the tag name and the quoted value as
            // given, so that a user can find the bad line.
            EXPECT_EQ(refusal, std::string(tag) + " '" + bad + "' is not yes/no, true/false, on/off or a number");
        }
    }
}

// The body skips kMinimal entirely, so acceptance rests only on the total of these five tags
// compared against the minimum.
TEST(SslConfiguration, BitSumIsANumericComparison) {
    // Type + TLSMin + TLSMax + Ciphersuites + VerifyHost = 31744 >= 31166,
    // although bits 2, 4, 8, ... of 0x79BE are missing.
    const auto accepted = parse(
        "<Type>true</Type><TLSMinVersion>TLSv1.2</TLSMinVersion><TLSMaxVersion>TLSv1.3</TLSMaxVersion>"
        "<Ciphersuites>x</Ciphersuites><VerifyHost>1</VerifyHost>");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->bitsSeen(), 31744u);
    // The minimal set without VerifyDepth (128) falls short.
    std::string body = kMinimal;
    // The erased length equals the full VerifyDepth line including its newline. The sum drops by
    // 128 to 31038, which is below 31166.
    body.erase(body.find("<VerifyDepth>"), std::string("<VerifyDepth>3</VerifyDepth>\n").size());
    EXPECT_FALSE(parse(body).has_value());
}

TEST(SslConfiguration, CommentsUnknownAndUnusedTagsAreSkipped) {
    // The comment holds '<' and '>', the Extra element has an attribute and nested content, and
    // Empty closes itself. The parser must step over all of them and still read kMinimal that
    // follows.
    const auto c = parse(std::string("<!-- exported <by> hand -->\n<Name>n</Name><Enabled>true</Enabled>"
                                     "<Description>d</Description><Extra attr=\"1\"><Inner>v</Inner></Extra><Empty/>\n") +
                         kMinimal);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->CAfile, "/ca.pem");
}

TEST(SslConfiguration, BrokenFilesYieldNothing) {
    // The 2000-character CAFile value and the 200-character Ciphersuites value are both expected
    // to be refused, not cut short.
    const std::string longValue(2000, 'a');
    const std::string cases[] = {
        std::string("<?xml version=\"1.0\"?>\n<Other>\n<SSLConfigs>\n") + kMinimal + kTail,  // wrong first element
        std::string("<?xml version=\"1.0\"?>\n<SSLConfigsExport>\n<Configs>\n") + kMinimal + kTail,
        std::string(kHead) + kMinimal + "<CAFile>/x</CAFileX>\n" + kTail,                 // wrong closing tag
        std::string(kHead) + kMinimal + "<CAFile>/x\n" + kTail,                           // missing closing tag
        std::string(kHead) + kMinimal + "</SSLConfigs>\n</Wrong>\n",                      // wrong outer closing
        std::string(kHead) + kMinimal,                                                    // file ends early
        std::string(kHead) + kMinimal + "<!-- never closed " + kTail,
        std::string(kHead) + kMinimal + "<CAFile>" + longValue + "</CAFile>\n" + kTail,   // longer than one read
        std::string(kHead) + kMinimal + "<Ciphersuites>" + std::string(200, 'c') + "</Ciphersuites>\n" + kTail,
        "",
        "<",
        std::string("\0\0<\0", 4),
    };
    // Only the first 120 characters are printed, so the long-value cases do not flood the test
    // output.
    for (const std::string& text : cases)
        EXPECT_FALSE(SslConfiguration::parseText(text, std::nullopt).has_value()) << text.substr(0, 120);
}

TEST(SslConfiguration, PasswordAfterTheColonReplacesTheFilesPassword) {
    const std::string body = std::string(kMinimal) + "<PrivateKeyPassword>ZmlsZQ==</PrivateKeyPassword>";
    // With no argument password, Password holds the decoded form of the file's value.
    EXPECT_EQ(parse(body)->Password, "file");
    // The argument password replaces the file's value completely and is decoded in the same way.
    EXPECT_EQ(parse(body, L"YXJn")->Password, "arg");
    // A wide character with no 8-bit form makes the whole parse fail instead of being dropped.
    EXPECT_FALSE(parse(body, std::wstring(L"YX\x4E2DJn")).has_value());  // no 8-bit form
}

TEST(SslConfiguration, ArgumentSplitsOffThePasswordUnlessItEndsInXml) {
    const std::string dir = tlsworld::dir();
    // This name contains a colon yet ends in ".xml", which tests that such a path is not split at
    // the colon.
    const std::string colonPath = dir + "/C:config.xml";
    const std::string plainPath = dir + "/plain.cfg";
    for (const std::string& path : {colonPath, plainPath}) {
        // trunc overwrites files left over from earlier runs. The stream closes at the end of each
        // loop pass, so both files are complete before parse reads them.
        std::ofstream out(path, std::ios::trunc);
        out << kHead << kMinimal << "<PrivateKeyPassword>ZmlsZQ==</PrivateKeyPassword>" << kTail;
    }
    // Because the path ends in ".xml", the argument is taken whole, so the file's own password is
    // kept.
    const auto whole = SslConfiguration::parse(tlsworld::wide(colonPath));  // ".xml": taken whole
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->Password, "file");
    // The plain path does not end in ".xml", so the text after the last ':' is split off and used
    // as the password.
    const auto split = SslConfiguration::parse(tlsworld::wide(plainPath + ":YXJn"));
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->Password, "arg");
    // A file that does not exist gives nullopt rather than an empty configuration.
    EXPECT_FALSE(SslConfiguration::parse(tlsworld::wide(dir + "/missing.xml")).has_value());
}

/*
 * Checks XML to WBXML compilation and WSP push building, mostly against exact octets, and then
 * parsing in the other direction. XML text goes through Doc into a wsp_t tree, from which body()
 * gives the bare WBXML and pdu() the push with its header in front. The parsing tests feed such
 * pushes, whole, cut short or altered, to wsp_parse. All tests rely on tables that a test
 * environment sets up before the first test and takes down after the last.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/file_env.h"
#include "web/wap.h"
#include "web/wsp.h"

namespace {

class WspTables : public ::testing::Environment {
public:
    void SetUp() override { wsp_init(); }
    void TearDown() override { wsp_shutdown(); }
};
// The initialiser runs during static initialisation, so the environment is registered before the
// tests start. The variable exists for that side effect and is not read.
const auto *const kEnv = zavtest::add_file_environment(new WspTables);

// Building the string from pointer and length keeps the NUL octets that WBXML and push headers
// contain. With len 0, ptr is not read.
std::string bytes(const vbuf_t *v) { return v->len > 0 ? std::string(v->ptr, v->len) : std::string(); }

// Owns one parsed tree for the length of a test. w is null when the parser refuses the XML, so a
// test must check it before calling body() or pdu(), which use it unchecked.
struct Doc {
    wsp_t *w = nullptr;
    explicit Doc(const std::string &xml) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, xml.data(), static_cast<int>(xml.size()));
        w = wsp_parsexml(&v);
        // The XML buffer goes as soon as parsing ends, so later calls work from the tree alone.
        vbuf_freeptr(&v);
    }
    ~Doc() { wsp_free(w); }
    std::string body() {
        vbuf_t v;
        vbuf_init0(&v);
        wbxml_compile(w, &v);
        std::string s = bytes(&v);
        vbuf_freeptr(&v);
        return s;
    }
    // Returns the whole push, or the word "refused" when wsp_compile reports a non-zero code. The
    // PIN is appended to the one the tree already holds, so calls with 1111 and then 2222 on one
    // Doc would leave 11112222. Use a fresh Doc for each PIN.
    std::string pdu(const std::string &pin = "") {
        if (!pin.empty()) vbuf_append2(&w->pin, pin.data(), static_cast<int>(pin.size()));
        vbuf_t v;
        vbuf_init0(&v);
        const int rc = wsp_compile(w, &v);
        std::string s = rc == 0 ? bytes(&v) : std::string("refused");
        vbuf_freeptr(&v);
        return s;
    }
};

const std::string kSiHead =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\">\n";
const std::string kProvHead =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/prov.dtd\">\n";

TEST(WspCompile, ServiceIndicationByteForByte) {
    Doc d(kSiHead +
          "<si><indication href=\"https://www.example.com/x\" created=\"2011-04-30T12:00:00Z\">"
          "New mail</indication></si>");
    ASSERT_NE(d.w, nullptr);
    EXPECT_EQ(d.w->wellknown_contenttype, 46);
    // The explicit length keeps the final NUL, which would otherwise end the string. In tag octets
    // 0x40 marks content and 0x80 attributes, so si, 0x05, becomes 0x45 and indication, 0x06,
    // becomes 0xC6. Literals are split after \x03 because a following hex digit, such as the e of
    // example, would be read as part of the escape. The date 20 11 04 30 12 has 5 octets, as its
    // zero minutes and seconds are dropped.
    const std::string want = std::string("\x02\x05\x6A\x00", 4) +  // WBXML 1.2, SI, UTF-8, no string table
                             "\x45"                                   // si with content
                             "\xC6"                                   // indication with attributes and content
                             "\x0F"                                   // href="https://www."
                             "\x03" "example" + std::string("\0", 1) + "\x85"  // ".com/"
                             "\x03" "x" + std::string("\0", 1) +
                             "\x0A" "\xC3\x05\x20\x11\x04\x30\x12"    // created, OPAQUE date
                             "\x01"                                   // end of attributes
                             "\x03" "New mail" + std::string("\0", 1) + "\x01\x01";
    EXPECT_EQ(d.body(), want);
    // The push: transaction id 0, type 6, header length 1, content type 0xAE.
    EXPECT_EQ(d.pdu(), std::string("\x00\x06\x01\xAE", 4) + want);
}

TEST(WspCompile, UnknownElementsAndValuesAreLeftOut) {
    Doc d(kSiHead + "<si><indication href=\"http://a\" action=\"bogus\"><x-private>y</x-private></indication></si>");
    ASSERT_NE(d.w, nullptr);
    // The unknown element goes with its content; indication keeps its
    // content flag; an action no token stands for is left out.
    EXPECT_EQ(d.body(), std::string("\x02\x05\x6A\x00\x45\xC6\x0C\x03" "a", 9) + std::string("\0\x01\x01\x01", 4));
}

TEST(WspCompile, ProvisioningSwitchesAttributePagesAndCarriesItsMac) {
    const std::string xml = kProvHead +
                            "<wap-provisioningdoc><characteristic type=\"APPLICATION\">"
                            "<parm name=\"AACCEPT\" value=\"x\"/><parm name=\"NAME\" value=\"y\"/>"
                            "</characteristic></wap-provisioningdoc>";
    Doc d(xml);
    ASSERT_NE(d.w, nullptr);
    EXPECT_EQ(d.w->wellknown_contenttype, 54);
    const std::string body = d.body();
    // type="APPLICATION" is in page 1: switch, 0x55; AACCEPT 0x2E stays in
    // page 1, and so does NAME there (1:0x07).
    EXPECT_NE(body.find(std::string("\x00\x01\x55", 3)), std::string::npos);
    const size_t aaccept = body.find('\x2E');
    ASSERT_NE(aaccept, std::string::npos);
    EXPECT_EQ(body.find(std::string("\x00\x00", 2)), std::string::npos) << "no switch back to page 0";
    // No PIN: refused.  With one: the general content-type form with the
    // MAC, which depends on the PIN and on every octet of the body.
    EXPECT_EQ(d.pdu(), "refused");
    // Separate trees for the same XML, so that each holds just its own PIN and the two MACs differ
    // through the PIN alone.
    Doc a(xml), b(xml), c(xml + " ");
    const std::string pa = a.pdu("1111"), pb = b.pdu("2222");
    ASSERT_NE(pa, "refused");
    // Header length 47; Value-length 45 (long form), media 0xB6,
    // SEC=USERPIN, MAC=40 hex digits and a NUL.
    EXPECT_EQ(static_cast<unsigned char>(pa[2]), 0x2Fu);
    // The length 45 counts the media octet, three octets for the SEC parameter and the MAC name,
    // 40 digits and the NUL. It is above 30, so it needs the 0x1F prefix, and these two octets
    // bring the header to 47. The MAC therefore starts at 3 + 6 = 9.
    EXPECT_EQ(pa.substr(3, 6), std::string("\x1F\x2D\xB6\x91\x81\x92", 6));
    EXPECT_EQ(pa.substr(9, 40).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(pa[9 + 40], '\0');
    EXPECT_NE(pa.substr(9, 40), pb.substr(9, 40));
    // Differs from the first document in one value octet, z for x, with the PIN unchanged, so a
    // different MAC shows that the body is covered.
    Doc e(kProvHead + "<wap-provisioningdoc><characteristic type=\"APPLICATION\"><parm name=\"AACCEPT\" value=\"z\"/>"
                      "<parm name=\"NAME\" value=\"y\"/></characteristic></wap-provisioningdoc>");
    EXPECT_NE(e.pdu("1111").substr(9, 40), pa.substr(9, 40));
}

// HMAC-SHA1 of data keyed with key, in upper-case hex, as Python's own
// hmac module computes it ("" when Python cannot be run).
std::string python_hmac_sha1(const std::string &key, const std::string &data) {
    // An array rather than a pointer to a literal, since mkstemp overwrites the six X characters
    // in place.
    char path[] = "/tmp/zavwspmacXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    // After a short write the command is not run and the result stays empty, which the caller
    // treats like a missing Python.
    const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    std::string out;
    if (written) {
        const std::string cmd =
            "python3 -c 'import hmac, hashlib, sys; "
            "print(hmac.new(sys.argv[1].encode(), open(sys.argv[2], \"rb\").read(), hashlib.sha1).hexdigest().upper())' " +
            key + " " + path + " 2>/dev/null";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[128];
            while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
            pclose(p);
        }
    }
    unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(WspCompile, ProvisioningMacAgreesWithAnIndependentHmac) {
    const std::string xml = kProvHead +
                            "<wap-provisioningdoc version=\"1.0\"><characteristic type=\"NAPDEF\">"
                            "<parm name=\"NAPID\" value=\"INTERNET\"/><parm name=\"BEARER\" value=\"GSM-GPRS\"/>"
                            "<parm name=\"NAP-ADDRESS\" value=\"internet.example.com\"/>"
                            "</characteristic></wap-provisioningdoc>";
    for (const char *pin : {"1111", "0000", "98765432"}) {
        SCOPED_TRACE(pin);
        Doc d(xml);
        ASSERT_NE(d.w, nullptr);
        const std::string pdu = d.pdu(pin);
        ASSERT_NE(pdu, "refused");
        const size_t headerlen = static_cast<unsigned char>(pdu[2]);
        // The header length is a variable-length integer with 7 bits to an octet. Below 128 it
        // fits in the one octet read above, and the body starts at 3 + headerlen.
        ASSERT_LT(headerlen, 128u);
        ASSERT_GT(pdu.size(), 3 + headerlen);
        // The MAC of the header is taken over exactly the WBXML that follows it.
        const std::string body = pdu.substr(3 + headerlen);
        // The second Doc has no PIN, so this also shows that the PIN leaves the WBXML unchanged.
        EXPECT_EQ(body, Doc(xml).body());
        const std::string mac = pdu.substr(9, 40);
        const std::string independent = python_hmac_sha1(pin, body);
        if (independent.empty()) GTEST_SKIP() << "python3 cannot be run";
        EXPECT_EQ(mac, independent);
    }
}

// With no DOCTYPE to go by, the document type has to come from the content itself. The push then
// spells its content type out as text instead of using a one-octet code.
TEST(WspCompile, BrowserSettingsWithoutDoctype) {
    Doc d("<characteristics-list><characteristic type=\"URL\" value=\"http://x/\"/></characteristics-list>");
    ASSERT_NE(d.w, nullptr);
    EXPECT_EQ(d.w->wellknown_contenttype, 1);
    const std::string body = d.body();
    EXPECT_EQ(body.substr(0, 4), std::string("\x01\x01\x6A\x00", 4));
    const std::string pdu = d.pdu();
    const std::string ct = "application/x-wap-prov.browser-settings";
    // General form: Value-length (long form: 31, then 40), the text and
    // its NUL.
    EXPECT_EQ(static_cast<unsigned char>(pdu[3]), 31u);
    // The name has 39 characters, so with its NUL the length is 40, again too long for the short
    // form.
    EXPECT_EQ(static_cast<unsigned char>(pdu[4]), ct.size() + 1);
    EXPECT_EQ(pdu.substr(5, ct.size() + 1), ct + std::string("\0", 1));
}

// Covers an external entity, nested entities that multiply when expanded, a mismatched end tag and
// empty input. Each must leave w null, and the destructor then passes that null to wsp_free.
TEST(WspXml, HostileDocumentsAreRefused) {
    for (const std::string &xml :
         {std::string("<?xml version=\"1.0\"?><!DOCTYPE si [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><si>&e;</si>"),
          std::string("<?xml version=\"1.0\"?><!DOCTYPE si [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                      "<si>&b;</si>"),
          std::string("<si><unclosed></si>"), std::string("")}) {
        Doc d(xml);
        EXPECT_EQ(d.w, nullptr) << xml;
    }
}

TEST(WspParse, CompiledPushesReadBackAndBadOnesAreRefused) {
    Doc d(kSiHead + "<si><indication href=\"http://www.example.org/a\" si-id=\"7\">Hi</indication></si>");
    ASSERT_NE(d.w, nullptr);
    const std::string pdu = d.pdu();
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, pdu.data(), static_cast<int>(pdu.size()));
    wsp_t *back = wsp_parse(&v);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->wellknown_contenttype, 46);
    vbuf_t xml;
    vbuf_init0(&xml);
    wsp_dump(back, &xml);
    // The address is sent in pieces, partly as tokens and partly as inline text, so a match means
    // that the dump has joined them again in order.
    EXPECT_NE(bytes(&xml).find("<indication href=\"http://www.example.org/a\" si-id=\"7\">Hi</indication>"),
              std::string::npos)
        << bytes(&xml);
    wsp_free(back);
    vbuf_freeptr(&xml);
    // Every truncation is refused; so is a value token the table lacks.
    for (size_t n = 0; n < pdu.size(); n++) {
        vbuf_t t;
        vbuf_init0(&t);
        vbuf_append2(&t, pdu.data(), static_cast<int>(n));
        wsp_t *w = wsp_parse(&t);
        EXPECT_EQ(w, nullptr) << n;
        wsp_free(w);
        vbuf_freeptr(&t);
    }
    std::string bad = pdu;
    const size_t at = bad.find('\x88');  // ".org/"
    ASSERT_NE(at, std::string::npos);
    // 0xF0 is still in the range of attribute values, from 0x80 up, so the push keeps its length
    // and structure and just the table lookup can fail.
    bad[at] = '\xF0';
    vbuf_freeptr(&v);
    vbuf_append2(&v, bad.data(), static_cast<int>(bad.size()));
    EXPECT_EQ(wsp_parse(&v), nullptr);
    vbuf_freeptr(&v);
}

TEST(WspParse, DeepNestingIsRefused) {
    // Four octets of push header and four of WBXML header, with lengths that stay valid however
    // many tags follow.
    std::string pdu("\x00\x06\x01\xAE\x02\x05\x6A\x00", 8);
    // No end tokens are added, so 10000 elements are open at once. A parser using one stack frame
    // per level without a limit would go that deep before it could answer.
    for (int i = 0; i < 10000; i++) pdu += '\x45';  // si with content, again and again
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, pdu.data(), static_cast<int>(pdu.size()));
    EXPECT_EQ(wsp_parse(&v), nullptr);
    vbuf_freeptr(&v);
}

}  // namespace

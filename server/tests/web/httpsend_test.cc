// The reply bodies of "/bin/send" (text, JSON, XML; escaping of texts that
// come from outside; the balance member) and the masking helpers of the
// administration interface.  The whole road through zavd is in
// tests/daemon/httpsend_road_test.cc.
#include <gtest/gtest.h>
#include <json.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "web/httpadmin.h"
#include "web/httpsend.h"

namespace {

// Owns one http_request_t for the length of a scope. Copying is deleted because two copies would
// free the same pointer.
struct Request {
    explicit Request(http_contenttype_t type) : r(http_request_create()) { r->response_contenttype = type; }
    ~Request() { http_request_free(r); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    // Building writes into statustext, the same buffer that is returned here, so the tests add
    // their results first and call this once per request.
    std::string body() {
        http_request_build_response(r);
        return std::string(vbuf_notnull(&r->statustext), static_cast<size_t>(vbuf_length(&r->statustext)));
    }
    http_request_t *r;
};

// Every byte a client or a peer may put into a status text.
const char kNastyBytes[] = "a\"b\\c<d>&e'f\x01g\n\xe9";
// The explicit length leaves out only the terminating NUL, giving 16 bytes. The byte 0xE9 has to
// stay last: the JSON test cuts it off and puts its UTF-8 form in its place.
const std::string kNasty(kNastyBytes, sizeof kNastyBytes - 1);

TEST(HttpSendReply, TextCarriesIdCodeAndTextPerResult) {
    Request q(HTTP_CONTENTTYPE_TEXT);
    // A result takes three lines, id, code and text, and ends in CR LF. A null id is written as
    // -1, and the three text pieces are joined without a separator, so the pieces bring their own
    // blanks.
    http_request_set_response(q.r, "17", 0, "OK", nullptr, nullptr);
    http_request_set_response(q.r, nullptr, 8, "Receiver (DESTADDR) ", "49x", " not allowed, rejected");
    EXPECT_EQ(q.body(), "17\n0\nOK\r\n-1\n8\nReceiver (DESTADDR) 49x not allowed, rejected\r\n");
}

TEST(HttpSendReply, JsonAndXmlLayouts) {
    struct Case {
        http_contenttype_t type;
        std::vector<std::pair<std::string, int>> results;  // id ("" none), code
        std::string body;
    };
    // Without results the frame is still written whole. A result without an id has no msgid member
    // at all, unlike the text form with its -1, and JSON carries the code as a quoted string.
    const std::vector<Case> cases = {
        {HTTP_CONTENTTYPE_JSON, {}, "{\n\t\"results\": [\n\t]\n}\r\n"},
        {HTTP_CONTENTTYPE_JSON,
         {{"5", 0}, {"", 8}},
         "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"0\",\n\t\t\"msgid\": \"5\",\n\t\t\"statustext\": \"T\"\n\t},"
         "\n\t{\n\t\t\"status\": \"8\",\n\t\t\"statustext\": \"T\"\n\t}\n\t]\n}\r\n"},
        {HTTP_CONTENTTYPE_XML, {}, "<response>\n  <results>\n  </results>\n</response>\r\n"},
        {HTTP_CONTENTTYPE_XML,
         {{"5", 0}},
         "<response>\n  <results>\n    <result>\n      <status>0</status>\n      <msgid>5</msgid>\n"
         "      <statustext>T</statustext>\n    </result>\n  </results>\n</response>\r\n"},
    };
    for (const Case &c : cases) {
        Request q(c.type);
        for (const auto &[id, code] : c.results)
            http_request_set_response(q.r, id.empty() ? nullptr : id.c_str(), code, "T", nullptr, nullptr);
        EXPECT_EQ(q.body(), c.body);
    }
}

TEST(HttpSendReply, OutsideTextsStayInsideTheirValue) {
    {
        Request q(HTTP_CONTENTTYPE_JSON);
        http_request_set_response(q.r, nullptr, 9, "Sender (SOURCEADDR) ", kNasty.c_str(), " not allowed, rejected");
        const std::string body = q.body();
        // Parsing shows what a comparison of strings would not: a quote or backslash left
        // unescaped would end the value early and break the document or change its members.
        json_value *doc = json_parse(body.data(), body.size());
        ASSERT_NE(doc, nullptr) << body;
        const json_value &results = (*doc)["results"];
        ASSERT_EQ(results.type, json_array);
        ASSERT_EQ(results.u.array.length, 1u);
        // This refers into doc, so the tree may be freed only after the comparison below.
        const json_value &text = (*results.u.array.values[0])["statustext"];
        ASSERT_EQ(text.type, json_string);
        // The ISO-8859-1 byte comes back as its character.
        EXPECT_EQ(std::string(text.u.string.ptr, text.u.string.length),
                  "Sender (SOURCEADDR) " + kNasty.substr(0, kNasty.size() - 1) + "\xc3\xa9 not allowed, rejected");
        json_value_free(doc);
    }
    {
        Request q(HTTP_CONTENTTYPE_XML);
        http_request_set_response(q.r, nullptr, 9, kNasty.c_str(), nullptr, nullptr);
        const std::string body = q.body();
        // The 0xE9 byte arrives as a character reference. Written raw, it would be malformed in a
        // document read as UTF-8.
        xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8", XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr) << body;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        int results = 0;
        // Counts the elements two levels below the root's own, that is the result entries inside
        // results. The indentation between them makes text nodes, which the type check skips.
        for (xmlNodePtr r = root->children; r != nullptr; r = r->next)
            for (xmlNodePtr e = r->children; e != nullptr; e = e->next)
                if (e->type == XML_ELEMENT_NODE) results++;
        EXPECT_EQ(results, 1) << body;
        xmlFreeDoc(doc);
        EXPECT_NE(body.find("&quot;"), std::string::npos) << body;
        // The tail of kNasty from "<" on. Byte 0x01 may not appear in XML 1.0 even as a reference,
        // so a "?" stands for it, while the line feed and 0xE9 become references.
        EXPECT_NE(body.find("&lt;d&gt;&amp;e&apos;f?g&#xA;&#xE9;"), std::string::npos) << body;
    }
}

TEST(HttpSendReply, BalanceFollowsTheResultsAndABodyIsKept) {
    // The hook table is shared by the whole process, so a copy is kept and put back before the
    // last part of this test.
    httpsend_hooks_t saved = *httpsend_hooks();
    httpsend_hooks()->access_get_charge_balance = [](connectorchild_t *, vbuf_t *b, const char *, const char *) {
        vbuf_append(b, "12.50");
        return 0;
    };
    connectorchild_t *cc = connectorchild_create(nullptr, 0);
    ASSERT_NE(cc, nullptr);
    {
        Request q(HTTP_CONTENTTYPE_JSON);
        // The balance is asked for on behalf of a connector child. The layout test above sets none
        // and expects no balance member.
        q.r->cc = cc;
        http_request_set_response(q.r, "1", 0, "OK", nullptr, nullptr);
        EXPECT_EQ(q.body(), "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"0\",\n\t\t\"msgid\": \"1\",\n\t\t"
                            "\"statustext\": \"OK\"\n\t}\n\t],\n\t\"balance\": \"12.50\"\n}\r\n");
    }
    {
        // Even with no results the balance is written, after the empty results element.
        Request q(HTTP_CONTENTTYPE_XML);
        q.r->cc = cc;
        EXPECT_EQ(q.body(), "<response>\n  <results>\n  </results>\n  <balance>12.50</balance>\n</response>\r\n");
    }
    // Both requests that point to cc have gone out of scope by now.
    connectorchild_destroy(cc);
    *httpsend_hooks() = saved;
    Request kept(HTTP_CONTENTTYPE_JSON);
    // A body that is already there wins: neither the result added next nor the JSON frame, nor
    // even the closing CR LF, may show up in it.
    vbuf_append(&kept.r->statustext, "{}");
    http_request_set_response(kept.r, "1", 0, "OK", nullptr, nullptr);
    EXPECT_EQ(kept.body(), "{}");
}

TEST(HttpAdminMasking, SecretKeysAndUrlUserinfo) {
    // A prefix before PASSWORD does not matter, but KEY in a name is not enough: SSL_KEYFILE and
    // SHMKEY stay readable.
    const std::vector<std::pair<const char *, int>> keys = {
        {"PASSWORD", 1}, {"XAUTHPASSWORD", 1}, {"SSL_PASSWORD", 1}, {"DB_PASSWORD", 1},
        {"AUTHCODE", 1}, {"MASQUERADE", 1},    {"USERNAME", 0},     {"ADDRESS", 0},
        {"SSL_KEYFILE", 0}, {"INSTANCES", 0}, {"SHMKEY", 0}};
    for (const auto &[key, secret] : keys) EXPECT_EQ(http_admin_secret_key(key), secret) << key;
    const std::vector<std::pair<const char *, const char *>> urls = {
        {"http://u:p@host:80/x", "http://***@host:80/x"},
        {"https://token@host/a@b", "https://***@host/a@b"},
        {"http://host/x?u=a@b", "http://host/x?u=a@b"},
        {"127.0.0.1:2775", "127.0.0.1:2775"},
        {"mysql://root:pw@db/zav and smtp://m:n@mail", "mysql://***@db/zav and smtp://***@mail"},
        {"", ""},
    };
    for (const auto &[in, out] : urls) {
        vbuf_t v;
        // The helper appends, so a fresh buffer per case keeps one result out of the next.
        vbuf_init0(&v);
        http_admin_append_without_userinfo(&v, in);
        EXPECT_EQ(std::string(vbuf_notnull(&v), static_cast<size_t>(vbuf_length(&v))), out) << in;
        vbuf_freeptr(&v);
    }
}

}  // namespace

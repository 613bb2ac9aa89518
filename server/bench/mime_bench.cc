// MIME mail on the MMS and mail paths: parsing a typical MM7-style
// multipart/related body (SMIL, a text, a base64 image) and a plain
// quoted-printable mail to a GSM text, and writing a part tree as a
// multipart body.
#include <benchmark/benchmark.h>

#include <string>

#include "ratio.h"
#include "base/xstr.h"
#include "web/mime.h"

namespace {

// Lays out three parts, SMIL, text and image, under the boundary =_b1 named in the header. Only
// the image grows with image_bytes; the parse and the encode runs both start from this mail.
std::string mms_mail(size_t image_bytes) {
    std::string image;
    // The cast keeps the low byte of i * 131, so i = 2 gives 262 - 256 = 6. As 131 is odd, each
    // 256 bytes in a row hold every byte value once.
    for (size_t i = 0; i < image_bytes; i++) image.push_back(static_cast<char>(i * 131));
    vbuf_t b64;
    vbuf_init0(&b64);
    xsto64(image.data(), static_cast<int>(image.size()), &b64);
    std::string m =
        "From: +4917012345\r\nTo: +4917054321\r\nSubject: Holiday\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/related; boundary=\"=_b1\"; type=\"application/smil\"; start=\"<s>\"\r\n\r\n"
        "--=_b1\r\nContent-Type: application/smil\r\nContent-ID: <s>\r\n\r\n"
        "<smil><body><par><img src=\"cid:i\"/><text src=\"cid:t\"/></par></body></smil>\r\n"
        "--=_b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-ID: <t>\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe vom Strand, das Wetter ist sch=C3=B6n!\r\n"
        "--=_b1\r\nContent-Type: image/jpeg; name=\"i.jpg\"\r\nContent-ID: <i>\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    // Appended by length to the image part's header, which ends in the blank line that starts a
    // body.
    m.append(b64.ptr, b64.len);
    // The CRLF before the dashes belongs to the delimiter, not to the image data, and the trailing
    // -- closes the multipart.
    m += "\r\n--=_b1--\r\n";
    vbuf_freeptr(&b64);
    return m;
}

void BM_MimeParseMms(benchmark::State &state) {
    zrp_init_options();
    const std::string m = mms_mail(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        mimemail_t *mail = mime_parse(m.data(), static_cast<int>(m.size()), 0, MIME_DEST_GSM, nullptr);
        benchmark::DoNotOptimize(mail);
        // Freed inside the loop, so the time covers building and releasing the part tree.
        mimemail_free(mail);
    }
    // Counts the mail as sent, headers and base64 included, so the rate is higher than one of
    // decoded image bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_MimeParseMms)->Arg(1024)->Arg(30 * 1024);

void BM_MimeParseTextMail(benchmark::State &state) {
    zrp_init_options();
    // =FC and =E4 are single iso-8859-1 bytes (ü and ä). The = at the end of the line is a soft
    // break, so "Danke!" continues the same line once decoded.
    const std::string m =
        "From: a@example.com\r\nTo: 4917012345@sms.example.com\r\nSubject: =?iso-8859-1?q?R=FCckruf?=\r\n"
        "X-ZAV-Option-ROUTE: r1\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "Bitte rufen Sie uns zur=FCck, Ihr Termin am Montag um 10 Uhr ist best=E4tigt. =\r\nDanke!\r\n";
    for (auto _ : state) {
        mimemail_t *mail = mime_parse(m.data(), static_cast<int>(m.size()), 160, MIME_DEST_GSM, nullptr);
        benchmark::DoNotOptimize(mail);
        mimemail_free(mail);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_MimeParseTextMail);

void BM_MimeEncodeTree(benchmark::State &state) {
    zrp_init_options();
    const std::string m = mms_mail(30 * 1024);
    mimemail_t *mail = mime_parse(m.data(), static_cast<int>(m.size()), 0, MIME_DEST_GSM, nullptr);
    // Borrowed from the mail's part list: it is not freed by itself, and the mail has to live
    // until the loop is done.
    auto *root = static_cast<mimepart_t *>(pbuf_getat(mail->parts, 0));
    vbuf_t boundary;
    vbuf_init0(&boundary);
    vbuf_append(&boundary, "=_zav");
    int64_t bytes = 0;
    for (auto _ : state) {
        // New buffers on each pass, so their growth is part of the measured cost.
        vbuf_t h, b;
        vbuf_init0(&h);
        vbuf_init0(&b);
        mimeinfo_t info{0, &h, &b, &boundary, nullptr};
        mime_encodepart(root, &info);
        // Summed from the output, header and body, and read before the buffers are freed.
        bytes += vbuf_length(&h) + vbuf_length(&b);
        vbuf_freeptr(&h);
        vbuf_freeptr(&b);
    }
    state.SetBytesProcessed(bytes);
    vbuf_freeptr(&boundary);
    mimemail_free(mail);
}
BENCHMARK(BM_MimeEncodeTree);

}  // namespace

// Stands outside the unnamed namespace because it defines the program's main; with
// ZAV_BENCH_COMBINED it expands to nothing.
ZAVBENCH_MAIN()

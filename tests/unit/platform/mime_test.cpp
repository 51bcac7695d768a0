#include <gtest/gtest.h>

#include <string>

#include "platform/mime/media_type.h"
#include "platform/mime/multipart.h"

namespace platform::mime {
namespace {

TEST(ParseMediaTypeTest, TypesAndParameters) {
    struct Case {
        const char* in;
        const char* type;
        Params params;
    };
    const Case cases[] = {
        {"form-data; name=\"foo\"", "form-data", {{"name", "foo"}}},
        {" FORM-DATA ; NAME=foo ;", "form-data", {{"name", "foo"}}},
        {"multipart/form-data; boundary=----abc", "multipart/form-data", {{"boundary", "----abc"}}},
        {"text/html; charset=utf-8; charset=utf-8", "text/html", {{"charset", "utf-8"}}},  // equal repeats
        {"attachment; filename=\"C:\\dev\\go\\a.txt\"", "attachment", {{"filename", "C:\\dev\\go\\a.txt"}}},
        {"attachment; filename=\"a\\\"b\"", "attachment", {{"filename", "a\"b"}}},
        {"attachment; filename*=UTF-8''%E2%82%AC%20rates", "attachment", {{"filename", "\xE2\x82\xAC rates"}}},
        {"message/external-body; URL*0=\"ftp://\";URL*1=\"cs.utexas.edu/x\"", "message/external-body",
         {{"url", "ftp://cs.utexas.edu/x"}}},
        {"application/x-stuff; title*0*=us-ascii'en'This%20is%20; title*1*=%2A%2Afun", "application/x-stuff",
         {{"title", "This is **fun"}}},
        {"attachment; filename*=latin-1''x", "attachment", {}},  // unknown charset: dropped
        {"appl\xC4\xB0" "cation/json", "application/json", {}},  // U+0130 lower-cases to 'i'
        {"x-{a}/b{c}; k=v", "x-{a}/b{c}", {{"k", "v"}}},         // braces are MIME token characters
    };
    for (const Case& c : cases) {
        auto got = ParseMediaType(c.in);
        ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
        EXPECT_EQ(got->type, c.type) << c.in;
        EXPECT_EQ(got->params, c.params) << c.in;
    }
}

TEST(ParseMediaTypeTest, Errors) {
    struct Case {
        const char* in;
        const char* error;
    };
    const Case cases[] = {
        {"", "mime: no media type"},
        {"/html", "mime: no media type"},
        {"text html", "mime: expected slash after first token"},
        {"text/", "mime: expected token after slash"},
        {"text/html/x", "mime: unexpected content after media subtype"},
        {"text/html; charset", "mime: invalid media parameter"},
        {"form-data; name=\"unterminated", "mime: invalid media parameter"},
        {"text/html;;", "mime: invalid media parameter"},
        {"text/html; a=1; a=2", "mime: duplicate parameter name"},
        {"t\xC3\xA9xt/html", "mime: expected slash after first token"},
    };
    for (const Case& c : cases) {
        auto got = ParseMediaType(c.in);
        ASSERT_FALSE(got.has_value()) << c.in;
        EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
}

struct ReadPart {
    std::string formName;
    std::string fileName;
    std::string contentType;
    std::string content;
    bool ok;
};

std::vector<ReadPart> readAll(std::string_view body, std::string_view boundary, size_t max = 1 << 20) {
    std::vector<ReadPart> parts;
    MultipartReader reader(body, boundary);
    while (Part* p = reader.NextPart()) {
        ReadPart r{p->FormName(), p->FileName(), std::string(p->Header().Get("Content-Type")), {}, false};
        r.ok = p->ReadContent(max, r.content);
        parts.push_back(std::move(r));
    }
    return parts;
}

TEST(MultipartReaderTest, PartsAndBoundaries) {
    const std::string body =
        "preamble line\r\n"
        "--b  \r\n"  // transport padding after the boundary
        "content-disposition: form-data;\r\n name=\"a\"; filename=\"../../etc/passwd\"\r\n"
        "Content-Type : ignored\r\n"  // a space before the colon keeps the name as written
        "\r\n"
        "line\r\n--bX not a boundary\r\n--b-x neither\r\n"
        "--b\r\n"
        "\r\n"
        "--b\r\n"  // an empty part written without the line end before the boundary
        "Content-Type: text/plain\r\n"
        "\r\n"
        "last\r\n"
        "--b--  ";
    const auto parts = readAll(body, "b");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].formName, "a");
    EXPECT_EQ(parts[0].fileName, "passwd");
    EXPECT_EQ(parts[0].contentType, "");
    EXPECT_EQ(parts[0].content, "line\r\n--bX not a boundary\r\n--b-x neither");
    EXPECT_EQ(parts[1].content, "");
    EXPECT_EQ(parts[2].contentType, "text/plain");
    EXPECT_EQ(parts[2].content, "last");
    EXPECT_TRUE(parts[0].ok && parts[1].ok && parts[2].ok);
}

TEST(MultipartReaderTest, BareLineFeedsAndUnreadParts) {
    // Bodies whose first boundary line ends in "\n" use "\n" throughout; parts left unread are skipped.
    const auto parts = readAll("--b\nA: 1\n\nfirst\n--b\nContent-Type: x/y\n\nsecond\r\n--b--\n", "b");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content, "first");
    EXPECT_EQ(parts[1].content, "second\r");
    const std::string big = "--b\r\n\r\n" + std::string(100000, 'z') + "\r\n--b\r\nContent-Type: a/b\r\n\r\nx\r\n--b--";
    MultipartReader reader(big, "b");
    ASSERT_NE(reader.NextPart(), nullptr);
    Part* second = reader.NextPart();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Header().Get("Content-Type"), "a/b");
    EXPECT_EQ(reader.NextPart(), nullptr);
    EXPECT_EQ(reader.error(), "");
}

TEST(MultipartReaderTest, Failures) {
    // A part that never ends can be read up to where the data stops, then reports failure; a
    // boundary that the data ends with (no line end after it) still ends the part.
    for (const char* tail : {"", "\r\n--", "\r\n--b-"}) {
        auto cut = readAll(std::string("--b\r\n\r\nabc") + tail, "b");
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_FALSE(cut[0].ok) << tail;
        EXPECT_EQ(cut[0].content, std::string("abc") + (std::string_view(tail) == "\r\n--b-" ? tail : ""));
    }
    auto ended = readAll("--b\r\n\r\nabc\r\n--b", "b");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].ok);
    EXPECT_EQ(ended[0].content, "abc");
    // A header line without a colon, a control byte in a value, a line that starts blank.
    for (const char* body : {"--b\r\nnocolon\r\n\r\nx\r\n--b--", "--b\r\nA: \x01\r\n\r\nx\r\n--b--",
                             "--b\r\n A: 1\r\n\r\nx\r\n--b--", "--b\r\nA: 1\r\n", "--b\r\n"}) {
        MultipartReader reader(body, "b");
        EXPECT_EQ(reader.NextPart(), nullptr) << body;
        EXPECT_NE(reader.error(), "") << body;
    }
    // 10000 header lines are accepted, one more is not.
    auto headers = [](int n) {
        std::string s = "--b\r\n";
        for (int i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
        return s + "\r\nx\r\n--b--";
    };
    EXPECT_EQ(readAll(headers(10000), "b").size(), 1u);
    EXPECT_EQ(readAll(headers(10001), "b").size(), 0u);
    // Text between parts other than the line end is an error; so is an empty boundary.
    EXPECT_EQ(readAll("--b\r\n\r\nx\r\n--b\r\n\r\ny\r\njunk\r\n", "b").size(), 2u);
    EXPECT_EQ(readAll("----\r\n\r\nx\r\n------", "").size(), 0u);
}

TEST(MultipartReaderTest, QuotedPrintable) {
    const std::string body =
        "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "caf=C3=A9 =3D soft=\r\nbreak trailing   \r\nliteral =zz end=\r\n--b--";
    auto parts = readAll(body, "b");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].ok);
    EXPECT_EQ(parts[0].content, "caf\xC3\xA9 = softbreak trailing\r\nliteral =zz end");
    MultipartReader reader(body, "b");
    EXPECT_EQ(reader.NextPart()->Header().Get("Content-Transfer-Encoding"), "");  // consumed by the decoder
}

}  // namespace
}  // namespace platform::mime

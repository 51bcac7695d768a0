/*
 * Checks the step that turns a request body into the text the WAF inspects, with sensitive values
 * replaced by a marker and the rest kept readable. The content type picks a JSON, form or
 * multipart sanitiser; when that one returns no value, the dispatcher passes the body on as
 * received. JSON and form bodies are written out again with sorted names, whereas multipart bodies
 * become a flat listing of their parts. The tests also cover reading scalar fields from JSON,
 * either from the text or from the parse the sanitiser hands on, and the limits that bound the
 * work on hostile input.
 */
#include "waf/engine/body_sanitize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace brivel::waf {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(SensitiveBodyKeyTest, Names) {
    // Words are found across snake_case, camelCase, hyphens, dots and brackets, in either case,
    // and the blanks trimmed include U+00A0. The last literal is split because E is a hex digit
    // and would otherwise be read as part of the escape before it.
    const char* sensitive[] = {
        "api_key", "apiKey", "X-Auth-Token", "user.session_id", "pin", "mfa_code", "Backup-Code",
        "  PASSWORD  ", "passwd", "client_secret", "otp[0]", "code", "recovery_code", "sms-otp-code",
        "user[totp]", "privateKey", "CSRF-token", "Cookie", "\xC2\xA0mfa\xC2\xA0",
        "TO\xE2\x84\xAA" "EN",  // KELVIN SIGN lower-cases to 'k'
    };
    // Near misses: spin and pincode contain pin, author starts with auth, and codes is code plus a
    // letter. zip_code shows that code counts on its own or after certain words, such as recovery,
    // but not after any word.
    const char* notSensitive[] = {"spin", "zip_code", "author", "pincode", "", "   ", "username", "codes", "opt"};
    for (const char* name : sensitive) EXPECT_TRUE(isSensitiveBodyKey(name)) << name;
    for (const char* name : notSensitive) EXPECT_FALSE(isSensitiveBodyKey(name)) << name;
    // Names longer than a stack buffer are judged the same way.
    EXPECT_TRUE(isSensitiveBodyKey(std::string(300, 'x') + "_Token"));
    EXPECT_FALSE(isSensitiveBodyKey(std::string(300, 'x')));
}

TEST(ContentTypeTest, JSONAndBinaryTypes) {
    EXPECT_TRUE(isJSONContentType("application/json"));
    EXPECT_TRUE(isJSONContentType(" Application/JSON ; charset=utf-8"));
    EXPECT_TRUE(isJSONContentType("application/vnd.api+json"));
    EXPECT_FALSE(isJSONContentType("text/json"));
    EXPECT_FALSE(isJSONContentType(""));

    const char* binary[] = {"image/png", "IMAGE/PNG; x=1", "video/mp4", "audio/ogg", "application/pdf",
                            "application/octet-stream;", "application/x-7z-compressed",
                            "image/png; =",  // unparsable: the lower-cased text itself is used
                            "\xC4\xB0MAGE/PNG"};  // U+0130 lower-cases to 'i'
    // SVG is markup that can carry script, so it is kept as text although other image types are
    // binary. With an unparsable parameter the whole lowered text is compared: "application/pdf;
    // =" does not equal application/pdf, while "image/png; =" still starts with image/.
    const char* text[] = {"image/svg+xml", "Image/SVG+XML; charset=utf-8", "text/plain", "application/json",
                          "application/pdf; =", ""};
    for (const char* t : binary) EXPECT_TRUE(isBinaryMultipartContentType(t)) << t;
    for (const char* t : text) EXPECT_FALSE(isBinaryMultipartContentType(t)) << t;
}

TEST(JSONSanitizerTest, RedactsAndReserializes) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Output members are in byte order of their names at each level, so Session comes before a. A
    // lone surrogate such as U+D800 becomes U+FFFD, while a matching pair joins into one four-byte
    // character.
    const Case cases[] = {
        {R"({"user":"bob","password":"' OR 1=1 --"})", R"({"password":"[redacted]","user":"bob"})"},
        // Number literals stay exactly as written.
        {R"({"token":"x","n":1.000000000000000000001,"big":123456789012345678901234567890,"e":-0E+2})",
         R"({"big":123456789012345678901234567890,"e":-0E+2,"n":1.000000000000000000001,"token":"[redacted]"})"},
        // Any value of a sensitive member, nested objects and arrays walked.
        {R"( {"a":[{"secret":{"x":[1]}},{"b":null}],"z":true,"Session":[1,2]} )",
         R"({"Session":"[redacted]","a":[{"secret":"[redacted]"},{"b":null}],"z":true})"},
        {R"([{"token":"x"},"y",2])", R"([{"token":"[redacted]"},"y",2])"},
        // Encoder escaping: HTML-sensitive characters and U+2028, invalid UTF-8 read as U+FFFD.
        {"{\"q\":\"<script>&\\u2028\",\"api_key\":1}", R"({"api_key":"[redacted]","q":"\u003cscript\u003e\u0026\u2028"})"},
        {"{\"q\":\"a\xFF\\ud800\\/\\b\\u0001\",\"pin\":1}", "{\"pin\":\"[redacted]\",\"q\":\"a\xEF\xBF\xBD\xEF\xBF\xBD/\\b\\u0001\"}"},
        {"{\"q\":\"\\ud83d\\ude00\",\"pin\":1}", "{\"pin\":\"[redacted]\",\"q\":\"\xF0\x9F\x98\x80\"}"},
        // Repeated names: the last one wins, before and after redaction.
        {R"({"a":1,"a":2,"token":"x","token":"y"})", R"({"a":2,"token":"[redacted]"})"},
        {R"({"":1,"pin":{}})", R"({"":1,"pin":"[redacted]"})"},
    };
    for (const Case& c : cases) {
        const auto got = sanitizeJSONBodyForInspection(c.in);
        // The test must stop here on a missing value, because reading *got without one is
        // undefined.
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(JSONSanitizerTest, LeavesBodyAsReceived) {
    // Each of these gives no value, which the dispatcher takes as: keep the body unchanged. Text
    // that is not exactly one valid JSON value is refused as a whole, even for a leading byte
    // order mark or a decimal point with no digits after it.
    const char* bodies[] = {
        R"({"user":"bob"})",                       // nothing to redact
        R"({"a":{"token":"x"},"a":{"b":1}})",      // the sensitive member was overwritten
        R"({"a":1}{"token":2})",                   // two values
        R"({"token":1} x)",                        // trailing garbage
        R"({"token":01})", R"({"token":1,})", R"([1,])", R"({'token':1})", R"({"token":1.})",
        R"({"token":-})", R"({"token":1e})", R"({"token":"\q"})", "{\"token\":\"a\x01\"}",
        R"({"token":"\u12"})", "NaN", R"({"token":tru})", "", "   ", "\xEF\xBB\xBF{\"token\":1}",
    };
    for (const char* body : bodies) EXPECT_FALSE(sanitizeJSONBodyForInspection(body).has_value()) << body;
}

// The parse the sanitiser hands on is the one a later stage would make of the inspected text:
// only a JSON body left as it is hands one on, and its fields read the same as from the text.
TEST(JSONSanitizerTest, HandsOnItsParseOnlyForAnUnchangedBody) {
    struct Case {
        std::string_view contentType;
        std::string_view body;
        bool handedOn;
    };
    const Case cases[] = {
        {"application/json", R"({"url":"http://169.254.169.254/","n":{"next":"x","t":true}})", true},
        {"application/json", R"({"a":"1"} trailing)", true},  // not sanitised; its first value is read
        {"application/vnd.x+json; charset=utf-8", R"([{"to":"y"}])", true},
        {"application/json", R"({"password":"p","url":"u"})", false},  // redacted: a new text
        {"application/json", R"({"a":)", false},
        {"text/plain", R"({"url":"u"})", false},
        {"application/json", "  ", false},
    };
    for (const Case& c : cases) {
        // A fresh optional for each case, so that a parse left by an earlier case cannot pass for
        // this one's.
        std::optional<platform::json::Tree> tree;
        const std::string inspected = sanitizeRequestBodyForInspection(c.contentType, c.body, &tree);
        EXPECT_EQ(tree.has_value(), c.handedOn) << c.body;
        if (!tree) continue;
        EXPECT_EQ(inspected, c.body);
        // The same depth limit applies to both readings, and the case with trailing text shows
        // that both stop after the first value.
        EXPECT_EQ(extractJSONFieldsRecursive(*tree, 5), extractJSONFieldsRecursive(inspected, 5)) << c.body;
    }
}

TEST(JSONSanitizerTest, DeepNestingIsSafeAndBounded) {
    auto nested = [](size_t arrays) {
        return std::string(arrays, '[') + R"({"token":1})" + std::string(arrays, ']');
    };
    // 9999 arrays and the object: 10000 levels, the most a decoder accepts.
    const auto deepest = sanitizeJSONBodyForInspection(nested(9999));
    ASSERT_TRUE(deepest.has_value());
    // The value 1 follows 9999 brackets and the nine characters {"token": so the one character at
    // index 10008 is replaced. Everything else must come back unchanged, closing brackets
    // included.
    EXPECT_EQ(*deepest, nested(9999).replace(9999 + 9, 1, "\"[redacted]\""));
    EXPECT_FALSE(sanitizeJSONBodyForInspection(nested(10000)).has_value());
    // Far deeper than that is refused without exhausting the stack.
    EXPECT_FALSE(sanitizeJSONBodyForInspection(std::string(1 << 20, '[')).has_value());
    EXPECT_FALSE(sanitizeJSONBodyForInspection(std::string(200000, '{')).has_value());
}

TEST(FormSanitizerTest, RedactsAndSortsByName) {
    // Values are decoded and encoded again: + is a space and stays +, and the brackets of the
    // marker come out as %5B and %5D. Both token pairs are kept, each redacted, and a bare flag
    // gains an equals sign.
    EXPECT_EQ(sanitizeFormBodyForInspection("b=2&api_key=s3cr3t&a=1+2"), "a=1+2&api_key=%5Bredacted%5D&b=2");
    EXPECT_EQ(sanitizeFormBodyForInspection("x=%3Cb%3E&token=a&token=b&flag"),
              "flag=&token=%5Bredacted%5D&token=%5Bredacted%5D&x=%3Cb%3E");
    // No value is returned when no name is sensitive, and also when the body holds a semicolon or
    // a bad percent escape, even beside a token.
    EXPECT_FALSE(sanitizeFormBodyForInspection("a=1&b=2").has_value());
    EXPECT_FALSE(sanitizeFormBodyForInspection("a=1;token=2").has_value());
    EXPECT_FALSE(sanitizeFormBodyForInspection("a=%zz&token=2").has_value());
}

// Each line in headers must bring its own CRLF; the one added after them makes the blank line that
// ends the header block. The caller still has to append the closing --XyZ--.
std::string part(const std::string& headers, const std::string& content) {
    return "--XyZ\r\n" + headers + "\r\n" + content + "\r\n";
}

// The name goes between the quotes as it is, so it must not contain a quote or a line break.
std::string formPart(const std::string& name, const std::string& content) {
    return part("Content-Disposition: form-data; name=\"" + name + "\"\r\n", content);
}

TEST(MultipartSanitizerTest, RendersParts) {
    // The five parts cover the ways content is shown: plain text, a sensitive name, a binary type,
    // SVG kept as text, and a part with no disposition. The preamble must leave no trace in the
    // result.
    const std::string body = "preamble\r\n" + formPart("comment", "hello <b>") + formPart("password", "hunter2") +
                             part("Content-Disposition: form-data; name=\"up\"; filename=\"C:/tmp/../x/a.png\"\r\n"
                                  "Content-Type: image/png\r\n",
                                  "\x89PNG") +
                             part("Content-Disposition: form-data; name=\"svg\"; filename=\"a.svg\"\r\n"
                                  "Content-Type:  image/svg+xml \r\n",
                                  "<svg onload=x>") +
                             part("X-Other: 1\r\n", "no disposition") + "--XyZ--\r\n";
    // The boundary is trimmed before use. The raw disposition keeps the full path, but the
    // filename field holds only the last element, so C:/tmp/../x/a.png gives a.png. A part without
    // a type counts as text/plain, and one without a disposition gets an empty name and no
    // disposition field.
    EXPECT_EQ(sanitizeMultipartBodyForInspection(body, " XyZ "),
              "\npart name=comment disposition=form-data; name=\"comment\" content-type=text/plain content=hello <b>"
              "\npart name=password disposition=form-data; name=\"password\" content-type=text/plain content=[redacted]"
              "\npart name=up disposition=form-data; name=\"up\"; filename=\"C:/tmp/../x/a.png\" filename=a.png "
              "content-type=image/png content=[binary-file-redacted]"
              "\npart name=svg disposition=form-data; name=\"svg\"; filename=\"a.svg\" filename=a.svg "
              "content-type=image/svg+xml content=<svg onload=x>"
              "\npart name= content-type=text/plain content=no disposition");
}

TEST(MultipartSanitizerTest, BoundsPartsAndContent) {
    std::string body;
    for (int i = 0; i < 20; ++i) body += formPart("f" + std::to_string(i), "v");
    body += "--XyZ--";
    const auto many = sanitizeMultipartBodyForInspection(body, "XyZ");
    ASSERT_TRUE(many.has_value());
    // At most 16 parts are rendered, f0 to f15. The trailing space ends the name, so a longer name
    // with the same start cannot match.
    EXPECT_THAT(*many, testing::HasSubstr("name=f15 "));
    EXPECT_THAT(*many, testing::Not(testing::HasSubstr("name=f16 ")));

    const std::string big(5000, 'a');
    const auto one = sanitizeMultipartBodyForInspection(formPart("f", big) + "--XyZ--", "XyZ");
    ASSERT_TRUE(one.has_value());
    // With content= in front, the match fixes the length: 2048 of the 5000 bytes, no more and no
    // fewer.
    EXPECT_TRUE(one->ends_with("content=" + std::string(2048, 'a')));
}

TEST(MultipartSanitizerTest, QuotedPrintableIsUndone) {
    // =3C and =3E decode to angle brackets, and an equals sign at the end of a line is a soft
    // break, so al and ert(1) join into alert(1). A search of the raw body for that word would
    // miss it.
    const std::string body = part("Content-Disposition: form-data; name=\"q\"\r\n"
                                  "Content-Transfer-Encoding: Quoted-Printable\r\n",
                                  "=3Cscript=3Eal=\r\nert(1)=3C/script=3E a=3Db") +
                             "--XyZ--\r\n";
    EXPECT_EQ(sanitizeMultipartBodyForInspection(body, "XyZ"),
              "\npart name=q disposition=form-data; name=\"q\" content-type=text/plain "
              "content=<script>alert(1)</script> a=b");
    // A raw control byte is not valid quoted-printable, so the content becomes a marker instead of
    // half-decoded text.
    const std::string bad = part("Content-Disposition: form-data; name=\"q\"\r\n"
                                 "Content-Transfer-Encoding: quoted-printable\r\n",
                                 "a\x01z") +
                            "--XyZ--\r\n";
    EXPECT_THAT(sanitizeMultipartBodyForInspection(bad, "XyZ").value_or(""), testing::EndsWith("content=[unreadable]"));
}

// value_or("") turns a missing result into a plain mismatch instead of an undefined read. In the
// second case 3000 bytes exceed the 2048 that are shown, so the content limit is reached before
// the missing end matters.
TEST(MultipartSanitizerTest, TruncatedAndMalformedBodies) {
    // The closing boundary never comes: a short part cannot be read to its end...
    EXPECT_THAT(sanitizeMultipartBodyForInspection("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nshort",
                                                   "XyZ")
                    .value_or(""),
                testing::EndsWith("content=[unreadable]"));
    // ...but 2048 bytes of it can.
    EXPECT_THAT(sanitizeMultipartBodyForInspection(
                    "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(3000, 'b'), "XyZ")
                    .value_or(""),
                testing::EndsWith("content=" + std::string(2048, 'b')));
    // Parts before a broken one stand.
    EXPECT_THAT(sanitizeMultipartBodyForInspection(formPart("a", "1") + "--XyZ\r\nno colon here\r\n\r\nx", "XyZ")
                    .value_or(""),
                testing::EndsWith("name=a disposition=form-data; name=\"a\" content-type=text/plain content=1"));
    // These inputs yield not a single part, so there is no value at all, unlike the cases above,
    // where at least one part is listed. The blank boundary is empty once trimmed.
    EXPECT_FALSE(sanitizeMultipartBodyForInspection("no boundary at all", "XyZ").has_value());
    EXPECT_FALSE(sanitizeMultipartBodyForInspection(formPart("a", "1"), "  ").has_value());
    EXPECT_FALSE(sanitizeMultipartBodyForInspection("--XyZ\r\n", "XyZ").has_value());  // header block never ends
    EXPECT_FALSE(sanitizeMultipartBodyForInspection(std::string(10000, 'x') + "\r\n" + formPart("a", "1"), "XyZ")
                     .has_value());  // a preamble line longer than the read window
}

// Where no sanitiser applies, or the chosen one gives no value, the body comes back byte for byte:
// another or an empty type, an unparsable type, a blank body, or multipart without a boundary
// parameter.
TEST(SanitizeRequestBodyTest, DispatchesOnContentType) {
    const std::string json = R"({"password":"x"})";
    EXPECT_EQ(sanitizeRequestBodyForInspection("application/json; charset=utf-8", json), R"({"password":"[redacted]"})");
    EXPECT_EQ(sanitizeRequestBodyForInspection(" APPLICATION/problem+JSON ", json), R"({"password":"[redacted]"})");
    EXPECT_EQ(sanitizeRequestBodyForInspection("text/plain", json), json);
    EXPECT_EQ(sanitizeRequestBodyForInspection("", json), json);
    EXPECT_EQ(sanitizeRequestBodyForInspection("application/json; =", json), json);  // unparsable type
    EXPECT_EQ(sanitizeRequestBodyForInspection("application/json", "  \r\n"), "  \r\n");
    EXPECT_EQ(sanitizeRequestBodyForInspection("application/x-www-form-urlencoded", "pin=1234&q=a"),
              "pin=%5Bredacted%5D&q=a");
    const std::string multipart = formPart("token", "abc") + "--XyZ--";
    // The quotes around the boundary belong to the syntax of the parameter, not to the boundary
    // itself.
    EXPECT_EQ(sanitizeRequestBodyForInspection("multipart/form-data; boundary=\"XyZ\"", multipart),
              "\npart name=token disposition=form-data; name=\"token\" content-type=text/plain content=[redacted]");
    EXPECT_EQ(sanitizeRequestBodyForInspection("multipart/form-data", multipart), multipart);  // no boundary
}

// Hostile bodies of 256 KiB: every sanitiser makes bounded passes over them (no quadratic step).
TEST(SanitizeRequestBodyTest, LargeHostileBodies) {
    // No time is measured: a quadratic step would show as a test that takes far too long.
    const size_t n = 1 << 18;
    // Whole units are added until at least n bytes are reached, so the result may run a little
    // over n but never ends inside a unit.
    auto repeat = [&](std::string_view unit) {
        std::string s;
        while (s.size() < n) s += unit;
        return s;
    };
    // About 43,700 members share the name k and the last one wins, so the fields read at the end
    // of the test are just k and token.
    const std::string wide = "{" + repeat(R"("k":1,)") + R"("token":2})";
    EXPECT_TRUE(sanitizeJSONBodyForInspection(wide).has_value());
    // The final 0 is needed because each repeated unit ends in a comma, and a comma before the
    // closing bracket would make the body invalid.
    EXPECT_TRUE(sanitizeJSONBodyForInspection("[" + repeat(R"({"a":{"pin":[1,{"b":null}]}},)") + "0]").has_value());
    EXPECT_TRUE(sanitizeJSONBodyForInspection(R"({"pin":)" + std::string(n, '9') + "}").has_value());
    // Some 52,000 objects are opened and none is closed, well past the 10000 levels accepted. The
    // body after it is a string that never ends.
    EXPECT_FALSE(sanitizeJSONBodyForInspection(repeat("{\"a\":")).has_value());
    EXPECT_FALSE(sanitizeJSONBodyForInspection("\"" + repeat("\\ud800")).has_value());
    EXPECT_FALSE(sanitizeFormBodyForInspection(repeat("a=1&")).has_value());
    // The bodies are made of bare delimiters, near delimiters, endless headers, folded header
    // lines and soft breaks. Each may give a value or none; only the size of the output is
    // checked.
    for (const std::string& body : {repeat("\r\n--XyZ"), repeat("\r\n--XyZ-"), repeat("--XyZ\r\n"),
                                    "--XyZ\r\n" + repeat("A: b\r\n"), "--XyZ\r\nA: b\r\n" + repeat(" c\r\n"),
                                    "--XyZ\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + repeat("=\r\n")}) {
        const auto out = sanitizeMultipartBodyForInspection(body, "XyZ");
        // At most 16 parts are listed, with 200 bytes allowed for the labels of each, so the
        // output may exceed the input by no more than 3200 bytes.
        EXPECT_LE(out.value_or("").size(), body.size() + 16 * 200);
    }
    EXPECT_EQ(extractJSONFieldsRecursive(wide, 5).size(), 2u);
}

TEST(ExtractJSONFieldsTest, ScalarsDownToTheDepthLimit) {
    // Null, objects and arrays yield no field of their own, numbers keep their spelling (1.50),
    // and text after the first value is ignored.
    EXPECT_EQ(extractJSONFieldsRecursive(R"({"url":"http://a","n":1.50,"t":true,"f":false,"z":null,"o":{},"l":[]} junk)", 5),
              (Fields{{"url", "http://a"}, {"n", "1.50"}, {"t", "true"}, {"f", "false"}}));
    // The enclosing object five levels below the top is seen, six levels below is not.
    auto wrap = [](int levels) {
        // Arrays and objects alternate from the inside out, starting with an array: wrap(2) gives
        // {"a":[{"url":"x"}]}. Both kinds therefore use up a level.
        std::string s = R"({"url":"x"})";
        for (int i = 0; i < levels; ++i) s = (i % 2 ? R"({"a":)" : "[") + s + (i % 2 ? "}" : "]");
        return s;
    };
    EXPECT_EQ(extractJSONFieldsRecursive(wrap(5), 5), (Fields{{"url", "x"}}));
    EXPECT_EQ(extractJSONFieldsRecursive(wrap(6), 5), Fields{});
    // Names have their \u escapes decoded (also ones the JSON text escaped once more).
    EXPECT_EQ(extractJSONFieldsRecursive(R"({"\u0075rl":"a","\\u0075rl":"b"})", 5), (Fields{{"url", "a"}, {"url", "b"}}));
    // One object keeps the last of a repeated name; separate objects all count.
    EXPECT_EQ(extractJSONFieldsRecursive(R"({"url":"a","url":"b","x":{"url":"c"}})", 5),
              (Fields{{"url", "b"}, {"url", "c"}}));
    // The same rules whether an object is walked in place or, past sixteen members, sorted
    // first: document order, the last of a repeated name, nested objects after the scalars.
    for (int members : {3, 40}) {
        // With the two url and two a members added, the object has 7 or 44 members as written, one
        // count on each side of sixteen.
        std::string body = R"({"url":"first","a":{"token":"x"},)";
        for (int i = 0; i < members; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        body += R"("url":"last","a":{"url":"inner"}})";
        const Fields got = extractJSONFieldsRecursive(body, 5);
        // Expected are the k fields, the last url and the nested url; the first url and the first
        // a, with its token, were overwritten. Stopping on a wrong size keeps the indexing below
        // in range.
        ASSERT_EQ(got.size(), static_cast<size_t>(members) + 2) << members;
        EXPECT_EQ(got.front(), (Fields::value_type{"k0", "0"}));
        EXPECT_EQ(got[members], (Fields::value_type{"url", "last"}));
        EXPECT_EQ(got.back(), (Fields::value_type{"url", "inner"}));
        EXPECT_FALSE(sanitizeJSONBodyForInspection(body).has_value()) << members;  // the token was replaced
    }
    // Blank text, a truncated object and a bare string all give an empty list; a lone scalar has
    // no name to report it under.
    EXPECT_EQ(extractJSONFieldsRecursive("  ", 5), Fields{});
    EXPECT_EQ(extractJSONFieldsRecursive(R"({"url":)", 5), Fields{});
    EXPECT_EQ(extractJSONFieldsRecursive(R"("url")", 5), Fields{});
}

}  // namespace
}  // namespace brivel::waf

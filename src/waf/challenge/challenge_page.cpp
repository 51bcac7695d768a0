/*
 * Turns the fixed challenge template and a set of request values into one finished HTML string.
 * The template is split once into pieces, each a stretch of literal text followed by at most one
 * slot, and that list is kept for later renders. A render then walks the pieces in order, appends
 * the literal, looks up the slot's value and sends it through the escaper that the slot's context
 * names. Because splitting happens before values are put in, a value that itself contains
 * "{{Token:attr}}" is output as text and never expanded. The pieces are views into the template
 * constant, which lives as long as the program.
 */
#include "waf/challenge/challenge_page.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/html_escape.h"

namespace brivel::waf {
namespace {

// The page. A slot {{Name:context}} is replaced by the value Name escaped for context: "text"
// (HTML text), "attr" (a double-quoted attribute value), "url" (a double-quoted attribute that
// holds a URL) or "js" (the inside of a double-quoted string literal in a script). The page is
// answered by the firewall itself, ahead of the layer that adds the console's security
// headers, so everything it needs is inline.
//
// The script finds a nonce whose SHA-256 over salt + nonce starts with Difficulty zero hex
// digits and posts it. In a secure context it uses the browser's own digest, a thousand at a
// time between which the page stays responsive; elsewhere (plain HTTP) that digest does not
// exist and a script SHA-256 runs in a tight loop. When both fail, the Continue button is
// left for the person to press.
constexpr std::string_view kChallengeTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Client verification</title>
<style>
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; padding: 24px; background: #0b0b0d; color: #e9e7e4; font: 15px/1.55 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
.card { width: 100%; max-width: 460px; padding: 32px; border: 1px solid #26262d; border-radius: 14px; background: #16161b; box-shadow: 0 16px 48px rgba(0, 0, 0, 0.55); }
.caption { margin: 0 0 8px; color: #f97316; font-size: 12px; font-weight: 600; letter-spacing: 0.12em; text-transform: uppercase; }
h1 { margin: 0 0 12px; font-size: 20px; line-height: 1.3; }
p { margin: 0 0 16px; color: #b6b3ae; }
.ring { width: 38px; height: 38px; margin: 8px auto 22px; border: 3px solid #2d2d35; border-top-color: #f97316; border-radius: 50%; animation: spin 0.9s linear infinite; }
@keyframes spin { to { transform: rotate(360deg); } }
button { width: 100%; padding: 12px 16px; border: 0; border-radius: 8px; background: #f97316; color: #140a02; font: inherit; font-weight: 600; cursor: pointer; }
button:hover, button:focus-visible { background: #fb8b3d; }
.note { margin: 18px 0 0; color: #8e8b86; font-size: 13px; }
.note code { color: #e9e7e4; word-break: break-all; }
</style>
</head>
<body>
<main class="card">
<p class="caption">Client verification</p>
<h1>Confirming this request comes from a browser</h1>
<p>{{Reason:text}}</p>
<div class="ring" role="progressbar" aria-label="Verifying"></div>
<form id="challenge-form" method="post" action="{{VerifyPath:url}}">
<input type="hidden" name="token" value="{{Token:attr}}">
<button type="submit">Continue</button>
</form>
<p class="note">After verification, the browser receives temporary clearance and returns to <code>{{ReturnTo:text}}</code>.</p>
</main>
<script>
(function () {
  "use strict";
  var salt = "{{Salt:js}}";
  var difficulty = parseInt("{{Difficulty:js}}", 10);
  if (!(difficulty > 0)) difficulty = 0;

  var form = document.getElementById("challenge-form");
  var nonceField = document.createElement("input");
  nonceField.type = "hidden";
  nonceField.name = "nonce";
  form.appendChild(nonceField);

  function submit(nonce) {
    nonceField.value = String(nonce);
    form.submit();
  }

  function utf8(text) {
    if (typeof TextEncoder === "function") return new TextEncoder().encode(text);
    var binary = unescape(encodeURIComponent(text));
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // The browser's digest: a batch of a thousand at a time, then back to the event loop.
  function solveWithBrowserDigest() {
    var subtle = window.crypto.subtle;
    function zeroPrefix(bytes) {
      for (var i = 0; i < difficulty; i++) {
        if (((bytes[i >> 1] >> ((i & 1) ? 0 : 4)) & 15) !== 0) return false;
      }
      return true;
    }
    return new Promise(function (resolve, reject) {
      function batch(first) {
        var pending = [];
        for (var n = first; n < first + 1000; n++) pending.push(subtle.digest("SHA-256", utf8(salt + n)));
        Promise.all(pending).then(function (digests) {
          for (var k = 0; k < digests.length; k++) {
            if (zeroPrefix(new Uint8Array(digests[k]))) return resolve(first + k);
          }
          batch(first + 1000);
        }).catch(reject);
      }
      batch(0);
    });
  }

  // SHA-256 (FIPS 180-4) over bytes, for pages where the browser offers no digest.
  var K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
  ]);
  var W = new Int32Array(64);
  var H = new Int32Array(8);
  var padded = new Uint8Array(128);

  // Leaves the digest of the first length bytes of msg in H, as eight big-endian words.
  function sha256(msg, length) {
    var size = ((length + 72) >> 6) << 6;
    if (padded.length < size) padded = new Uint8Array(size);
    for (var i = 0; i < length; i++) padded[i] = msg[i];
    padded[length] = 0x80;
    for (i = length + 1; i < size - 8; i++) padded[i] = 0;
    var high = Math.floor(length / 0x20000000), low = (length << 3) >>> 0;
    padded[size - 8] = high >>> 24; padded[size - 7] = high >>> 16; padded[size - 6] = high >>> 8; padded[size - 5] = high;
    padded[size - 4] = low >>> 24; padded[size - 3] = low >>> 16; padded[size - 2] = low >>> 8; padded[size - 1] = low;
    H[0] = 0x6a09e667; H[1] = 0xbb67ae85; H[2] = 0x3c6ef372; H[3] = 0xa54ff53a;
    H[4] = 0x510e527f; H[5] = 0x9b05688c; H[6] = 0x1f83d9ab; H[7] = 0x5be0cd19;
    for (var off = 0; off < size; off += 64) {
      var t, x, y;
      for (t = 0; t < 16; t++) {
        var j = off + (t << 2);
        W[t] = (padded[j] << 24) | (padded[j + 1] << 16) | (padded[j + 2] << 8) | padded[j + 3];
      }
      for (t = 16; t < 64; t++) {
        x = W[t - 15];
        y = W[t - 2];
        var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        W[t] = (W[t - 16] + s0 + W[t - 7] + s1) | 0;
      }
      var a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
      for (t = 0; t < 64; t++) {
        var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[t] + W[t]) | 0;
        var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        var t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      H[0] = (H[0] + a) | 0; H[1] = (H[1] + b) | 0; H[2] = (H[2] + c) | 0; H[3] = (H[3] + d) | 0;
      H[4] = (H[4] + e) | 0; H[5] = (H[5] + f) | 0; H[6] = (H[6] + g) | 0; H[7] = (H[7] + h) | 0;
    }
  }

  function solveWithScriptDigest() {
    // A wrong implementation would search forever; check it on a known answer first.
    var abc = [0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223, 0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad];
    sha256(utf8("abc"), 3);
    for (var i = 0; i < 8; i++) {
      if (H[i] !== (abc[i] | 0)) throw new Error("SHA-256 self-test failed");
    }
    var prefix = utf8(salt);
    var start = prefix.length;
    var msg = new Uint8Array(start + 20);
    msg.set(prefix);
    msg[start] = 48;  // the nonce's decimal digits follow the salt, counted up in place
    var length = start + 1;
    for (var nonce = 0; ; nonce++) {
      sha256(msg, length);
      var found = true;
      for (var n = 0; n < difficulty && found; n++) {
        found = ((H[n >> 3] >>> (28 - ((n & 7) << 2))) & 15) === 0;
      }
      if (found) return nonce;
      var i = length - 1;
      while (i >= start && msg[i] === 57) msg[i--] = 48;
      if (i >= start) {
        msg[i]++;
      } else {
        msg[start] = 49;
        msg[length++] = 48;
      }
    }
  }

  function solveWithScript() {
    try {
      submit(solveWithScriptDigest());
    } catch (err) {
      // The Continue button stays for the person to press.
    }
  }

  function start() {
    var subtle = window.isSecureContext && window.crypto && window.crypto.subtle;
    if (!subtle || typeof subtle.digest !== "function") return solveWithScript();
    try {
      solveWithBrowserDigest().then(submit, solveWithScript);
    } catch (err) {
      solveWithScript();
    }
  }

  // Let the page paint before the search starts.
  setTimeout(start, 0);
})();
</script>
</body>
</html>
)HTML";

// A URL in an attribute: a scheme other than http, https or mailto (javascript:, data:) is
// replaced by a harmless fragment; bytes that cannot stand in a URL are %-escaped (existing
// escapes and reserved characters kept); then the result is escaped as an attribute value.
void AppendURLAttribute(std::string& out, std::string_view s) {
    static constexpr std::string_view kUnsafe = "#ZgotmplZ";
    // The first colon decides whether there is a scheme. A slash before it means that the colon
    // belongs to a path or query: in "/login?next=a:b" the part before the colon is
    // "/login?next=a", so the value is kept. A relative value with no slash before its colon, such
    // as "page?x=1:2", is treated as having an unknown scheme and is replaced.
    if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
        const std::string_view scheme = s.substr(0, colon);
        auto is = [&](std::string_view want) {
            if (scheme.size() != want.size()) return false;
            for (size_t i = 0; i < want.size(); ++i) {
                // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so
                // "HTTPS" matches "https". The wanted names must therefore be given in lower case.
                if ((scheme[i] | 0x20) != want[i]) return false;
            }
            return true;
        };
        if (scheme.find('/') == std::string_view::npos && !is("http") && !is("https") && !is("mailto")) {
            // Nothing of the rejected value reaches the page, not even its tail: "javascript:x"
            // comes out as the fragment alone.
            platform::html::AppendTemplateEscaped(out, kUnsafe);
            return;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string normalized;
    // The loop variable is unsigned so that bytes from 0x80 up give table indexes from 8 to 15 in
    // the shift below; a signed char could make them negative.
    for (unsigned char c : s) {
        // The percent sign is among the kept characters, so an existing "%20" stays "%20" and does
        // not become "%2520". Both quote characters are missing from the list and turn into %22
        // and %27.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("!#$&*+,/:;=?@[]-._~%").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            normalized += static_cast<char>(c);
        } else {
            normalized += '%';
            // High digit first: a space (0x20) becomes "%20", and the two UTF-8 bytes 0xC3 0xA9
            // become "%c3%a9".
            normalized += kHex[c >> 4];
            normalized += kHex[c & 15];
        }
    }
    // Characters such as "&" pass the URL step unchanged, so the attribute step has to come after
    // it.
    platform::html::AppendTemplateEscaped(out, normalized);
}

// How each ASCII byte that may not stand as itself in the literal is written; the other control
// characters become \u00XX.
constexpr std::array<std::string_view, 128> kJSEscapes = [] {
    const std::pair<char, std::string_view> escapes[] = {
        {'\t', "\\t"},    {'\n', "\\n"},    {'\f', "\\f"},     {'\r', "\\r"},    {'"', "\\u0022"},
        {'`', "\\u0060"}, {'&', "\\u0026"}, {'\'', "\\u0027"}, {'+', "\\u002b"}, {'/', "\\/"},
        {'<', "\\u003c"}, {'>', "\\u003e"}, {'\\', "\\\\"}};
    // Entries that are not set stay empty, which AppendJSString reads as "no short form for this
    // byte". The views point at string literals, so the table owns nothing and can be built at
    // compile time.
    std::array<std::string_view, 128> table{};
    for (const auto& [c, escape] : escapes) table[static_cast<unsigned char>(c)] = escape;
    return table;
}();

// The inside of a quoted string literal in a script: quotes, backslashes, line terminators and
// everything that could close the script element or start markup are escaped, so the value
// can neither leave the literal nor the element.
void AppendJSString(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 && !kJSEscapes[c].empty()) {
            out += kJSEscapes[c];
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end a line inside a script literal.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Together with the loop's own increment this steps over the three bytes of the
            // sequence. A sequence cut off at the end of the value fails the length test above and
            // its bytes are copied as they are.
            i += 2;
        } else {
            // Ordinary ASCII and other UTF-8 bytes go through unchanged; the page declares its
            // charset as utf-8.
            out += static_cast<char>(c);
        }
    }
}

// A new enumerator here also needs a row in Compile's name table and a case in ValueOf; without
// the row, a slot that uses the name stops the program in BadTemplate.
enum class Field { Reason, ReturnTo, Token, VerifyPath, Salt, Difficulty };
// The context belongs to the place in the template and not to the value, so one field can be used
// in several places with different escaping. A new context needs a row in Compile and a case in
// renderChallengePage.
enum class Context { Text, Attribute, URLAttribute, ScriptString };

// One step of rendering. The literal is a view, so the text given to Compile must outlive the
// pieces. When hasSlot is false, field and context hold defaults that mean nothing and must not be
// read.
struct Piece {
    std::string_view literal;  // copied as it is, then the slot (if any)
    bool hasSlot = false;
    Field field = Field::Reason;
    Context context = Context::Text;
};

// A malformed slot is a mistake in the built-in template and does not depend on request data, so
// the process stops at the first render instead of serving a page with a slot left in it. The
// attribute also tells the compiler that Compile does not go on with a position that was not
// found.
[[noreturn]] void BadTemplate(std::string_view what) {
    // The view is not zero-terminated, since it may point into the middle of the template, so its
    // length is passed as the precision.
    std::fprintf(stderr, "challenge template: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// Cuts the template at each "{{...}}" and consumes it from the front. For "<p>{{Reason:text}}</p>"
// the first piece is the literal "<p>" with the field Reason in the Text context, and the
// remainder "</p>" becomes a last piece without a slot. A literal "{{" in the page's CSS or script
// would be taken for a slot, so nested braces there need a space or other text between them.
std::vector<Piece> Compile(std::string_view tmpl) {
    static constexpr std::pair<std::string_view, Field> kFields[] = {
        {"Reason", Field::Reason},         {"ReturnTo", Field::ReturnTo}, {"Token", Field::Token},
        {"VerifyPath", Field::VerifyPath}, {"Salt", Field::Salt},         {"Difficulty", Field::Difficulty}};
    static constexpr std::pair<std::string_view, Context> kContexts[] = {{"text", Context::Text},
                                                                         {"attr", Context::Attribute},
                                                                         {"url", Context::URLAttribute},
                                                                         {"js", Context::ScriptString}};
    std::vector<Piece> pieces;
    while (!tmpl.empty()) {
        const size_t open = tmpl.find("{{");
        if (open == std::string_view::npos) {
            // The tail after the last slot. A template that ends exactly with a slot gets no such
            // piece, because the loop stops on the empty remainder.
            pieces.push_back({tmpl});
            break;
        }
        // The search starts at the opening braces, so a "}}" earlier in the literal text does not
        // count as the end of a slot.
        const size_t close = tmpl.find("}}", open);
        if (close == std::string_view::npos) BadTemplate("unclosed slot");
        // For "{{VerifyPath:url}}" the slot is "VerifyPath:url" with its colon at index 10, which
        // gives the field "VerifyPath" and the context "url".
        const std::string_view slot = tmpl.substr(open + 2, close - open - 2);
        const size_t colon = slot.find(':');
        if (colon == std::string_view::npos) BadTemplate(slot);
        Piece p{tmpl.substr(0, open), true};
        bool fieldFound = false, contextFound = false;
        for (const auto& [name, field] : kFields) {
            // Names must match exactly: case counts, and a space inside the braces makes the slot
            // unknown.
            if (slot.substr(0, colon) == name) p.field = field, fieldFound = true;
        }
        for (const auto& [name, context] : kContexts) {
            if (slot.substr(colon + 1) == name) p.context = context, contextFound = true;
        }
        // Both halves are checked before the piece is stored, so a misspelled context cannot fall
        // back to the default Text escaping.
        if (!fieldFound || !contextFound) BadTemplate(slot);
        pieces.push_back(p);
        tmpl.remove_prefix(close + 2);
    }
    return pieces;
}

// Returns a copy because the difficulty has no stored text and is formatted here. Nothing is
// escaped at this point; the caller must do that according to the slot's context.
std::string ValueOf(const challengePageData& data, Field field) {
    // There is no default label, which lets a compiler warn when an enumerator has no case. The
    // return after the switch covers a value outside the enumeration.
    switch (field) {
        case Field::Reason:
            return data.Reason;
        case Field::ReturnTo:
            return data.ReturnTo;
        case Field::Token:
            return data.Token;
        case Field::VerifyPath:
            return data.VerifyPath;
        case Field::Salt:
            return data.Salt;
        case Field::Difficulty:
            // The value is written in decimal, the base the script passes to parseInt. Zero or a
            // negative number makes the script use 0, which the first nonce meets.
            return std::to_string(data.Difficulty);
    }
    return {};
}

}  // namespace

std::string renderChallengePage(const challengePageData& data) {
    // Built on the first call; the language makes concurrent first calls wait until it is ready.
    // After that the list is read-only, so renders can share it without a lock.
    static const std::vector<Piece> pieces = Compile(kChallengeTemplate);
    std::string out;
    // An allowance for the values to avoid regrowth in the usual case. It is not a limit: the
    // string grows if the values are longer.
    out.reserve(kChallengeTemplate.size() + 512);
    for (const Piece& p : pieces) {
        out += p.literal;
        // The literal has to go out before this check, or the tail of the page would be lost.
        if (!p.hasSlot) continue;
        const std::string value = ValueOf(data, p.field);
        switch (p.context) {
            case Context::Text:
            case Context::Attribute:
                // Text and double-quoted attribute slots share one escaper, which therefore has to
                // cover the needs of both.
                platform::html::AppendTemplateEscaped(out, value);
                break;
            case Context::URLAttribute:
                AppendURLAttribute(out, value);
                break;
            case Context::ScriptString:
                AppendJSString(out, value);
                break;
        }
    }
    return out;
}

}  // namespace brivel::waf

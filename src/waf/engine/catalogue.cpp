/*
 * Holds the table of built-in request rules as plain text and turns it into Rule values with
 * compiled RE2 patterns. Rows are kept once in a function-local static; initDefaultRules runs each
 * of them through MakeRule, which splits the field list and compiles the pattern. Three patterns
 * are assembled at run time from the host lists in catalogue_hosts, so a change there changes
 * those rules too. Two further rules are built through MakeSyntheticRule without a pattern, for
 * findings that are decided by other means than matching text. A pattern that does not compile
 * ends the process, so no caller receives a rule whose pattern failed.
 */
#include "waf/engine/catalogue.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "waf/engine/catalogue_hosts.h"

namespace brivel::waf {
namespace {

template <size_t N>
std::string Alternation(const std::array<std::string_view, N>& items) {
    std::string out;
    for (std::string_view item : items) {
        // The test looks at the text built so far and not at an index, so the first item gets no
        // leading bar. A leading bar would add an empty alternative, and the group would then
        // match at any position.
        if (!out.empty()) out += '|';
        out += item;
    }
    return out;
}

// Builds the pattern for internal addresses from one fixed part and two host lists. The outer
// group opened in the first literal is closed only by the last one, so the pieces are not valid
// expressions by themselves and have to be changed together. The scheme in front is optional, so a
// bare address counts as much as a full URL.
std::string InternalServicesPattern() {
    return std::string(
               R"re((?i)(?:https?://)?(?:localhost|127\.0\.0\.1|(?:^|[\s/;,@])0\.0\.0\.0(?:[\s/:;,]|$)|169\.254\.169\.254|10\.\d+\.\d+\.\d+|172\.(?:1[6-9]|2\d|3[0-1])\.\d+\.\d+|192\.168\.\d+\.\d+|::1|\[::1\]|\[::ffff:127\.0\.0\.1\]|2130706433|2852039166|)re") +
           std::string(catalogue_hosts::kCloudMetadataHostPrefix) + R"re(|(?:\b|\.)(?:)re" +
           Alternation(catalogue_hosts::kWildcardDNSDomains) + R"re()\b))re";
}

// Builds the pattern for a host value that is an IP address or a loopback name. It takes only
// element 0 of the wildcard domain list, so the order of that list matters here: putting another
// domain first changes this rule, while appending one does not. The list must not be empty.
std::string HostPoisoningPattern() {
    return R"re((?i)(?:https?://|[^\w.-])(?:[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|169\.254|localhost|)re" +
           std::string(catalogue_hosts::kWildcardDNSDomains[0]) + ")";
}

// Builds the pattern for callback domains, with any number of subdomain labels in front, including
// none. For a listed domain cb\.test, both "cb.test" and "a.b.cb.test" match.
std::string OASTCallbackPattern() {
    // The word boundaries keep a listed name from matching inside a longer word: with cb\.test in
    // the list, "xcb.test" and "cb.tests" are passed over. A hyphen or a dot is a boundary too, so
    // "x-cb.test" and "cb.test.org" do match. The inner group is needed because the joined domains
    // would otherwise split the whole expression at their bars.
    return R"re((?i)\b(?:[a-z0-9_-]+\.)*(?:)re" + Alternation(catalogue_hosts::kOASTCallbackDomains) + R"re()\b)re";
}

// One row of the table before compilation. Rows are filled by position, here and in
// MakeSyntheticRule, so the order of the members is part of the table's format: swapping two of
// the string_view members would still compile and quietly exchange their meaning in each row. The
// views point at string literals, which live as long as the program; a view of a temporary string
// would dangle inside the static table.
struct Entry {
    // Also the text that names the rule on stderr when its pattern fails to compile. The
    // cross-tenant id stands both in the table and in bolaSyntheticRule, so renaming it means
    // changing both places.
    std::string_view id;
    std::string_view name;
    // Not always the second part of the id: brivel.ldap.injection is filed under sqli and
    // brivel.upload.dangerous_extension under webshell. Code that groups rules has to read this
    // member and not take the id apart.
    std::string_view category;
    // The rows use values from 4 to 10. MakeRule takes the number over as it stands, without
    // clamping it.
    int severity;
    // Table rows hold either the empty text or log. MakeRule passes the empty text through
    // unchanged, so it is up to the user of the finished Rule to read it as block.
    std::string_view action;  // empty: block
    // The names used are url, query, body, headers and method. SplitFields cuts at the commas and
    // trims nothing, so a space after a comma would become part of the next name and "body, query"
    // would yield " query".
    std::string_view fields;  // comma-separated, in order
    std::string_view description;
    // An owning string, unlike the other text members, because some patterns are put together at
    // run time and have no literal that a view could point at.
    std::string pattern;  // empty: the rule has no pattern
};

// Returns the one table of rows. It is built at the first call, and C++ guarantees that this
// happens once even when several threads arrive together; later calls return the same vector. It
// holds pattern text only, so a mistake in an expression shows up in MakeRule and not here. The
// order of the rows is the order of the rules that initDefaultRules returns.
const std::vector<Entry>& Catalogue() {
    // The raw strings use the delimiter re because some patterns contain a closing parenthesis
    // followed by a quote, as in (?:jku|x5u|x5c)", which would end a plain raw string early. RE2
    // has no lookaround, so a negative condition is spelt out as alternatives: the WebSocket key
    // row accepts 0 to 23 characters up to the end, 25 or more, or a foreign character, which
    // leaves a clean key of 24 unmatched. In RE2 a dot does not match a line break by default,
    // hence [\s\S] where a match may span lines.
    static const std::vector<Entry> entries = {
        {"brivel.sqli.union_select", "SQLi-UNION", "sqli", 9, "", "body,query",
         "SQL injection through UNION SELECT, allowing inline comments between the words",
         R"re((?i)union(?:\s|/\*.*?\*/)+(?:all(?:\s|/\*.*?\*/)+)?select)re"},
        {"brivel.sqli.boolean_logic", "SQLi-OR", "sqli", 8, "", "body,query",
         "SQL injection through a quoted OR/AND tautology",
         R"re((?i)(?:'(?:\s|/\*.*?\*/)*(?:or|and)(?:\s|/\*.*?\*/)+[0-9]+'?(?:\s|/\*.*?\*/)*(?:=|like|--|#)))re"},
        {"brivel.sqli.drop_table", "SQLi-DROP", "sqli", 10, "", "body,query",
         "SQL injection through DROP TABLE",
         R"re((?i)drop(?:\s|/\*.*?\*/)+table)re"},
        {"brivel.sqli.insert_into", "SQLi-INSERT", "sqli", 8, "", "body,query",
         "SQL injection through INSERT INTO ... VALUES",
         R"re((?i)insert(?:\s|/\*.*?\*/)+into(?:\s|/\*.*?\*/)+\w+(?:\s|/\*.*?\*/)+values)re"},
        {"brivel.xss.script_tag", "XSS-Script", "xss", 8, "", "body,query",
         "Cross-site scripting through a script element",
         R"re((?i)<script[^>]*>.*?</script>)re"},
        {"brivel.xss.event_handler", "XSS-Event", "xss", 7, "", "body,query",
         "Cross-site scripting through an inline event-handler attribute",
         R"re((?i)on(?:load|error|click|mouseover|focus|blur|change|submit|input|key(?:down|up|press)|mouse(?:enter|leave|over|out|down|up|move)|pointer(?:down|up|move|over|out|enter|leave)|touch(?:start|end|move)|scroll|select|wheel|toggle|paste|copy|cut|animation(?:start|end|iteration)|transition(?:start|end)|loadstart|loaded(?:data|metadata)|play|playing|pause|progress|volumechange|waiting)\s*=)re"},
        {"brivel.xss.javascript_uri", "XSS-Javascript", "xss", 7, "", "body,query",
         "Cross-site scripting through a javascript: URI",
         R"re((?i)javascript\s*:)re"},
        {"brivel.xss.data_uri", "XSS-DataURI", "xss", 6, "", "body,query",
         "Cross-site scripting through a data: URI carrying HTML",
         R"re((?i)data\s*:\s*text/html)re"},
        {"brivel.lfi.path_traversal", "LFI-Traversal", "lfi", 8, "", "url,query,body",
         "Path traversal: two or more ../ or ..\\ steps in a row",
         R"re((?i)(?:\.\.[/\\]){2,})re"},
        {"brivel.lfi.etc_passwd", "LFI-Passwd", "lfi", 9, "", "url,query,body",
         "Local file inclusion of /etc/passwd, /etc/shadow or /etc/hosts",
         R"re((?i)/etc/(?:passwd|shadow|hosts))re"},
        {"brivel.rce.command_injection", "RCE-Command", "rce", 10, "", "body,query",
         "Shell command injection after a separator (;, ||, &)",
         R"re((?i)(?:;|\|\||&)\s*(?:bash|sh|cmd|powershell|wget|curl|nc|python|perl|ruby)\b)re"},
        {"brivel.rce.backtick_exec", "RCE-Backtick", "rce", 9, "", "body,query",
         "Command execution through backticks",
         R"re(`[^`]+`)re"},
        {"brivel.rce.subshell_exec", "RCE-Subshell", "rce", 9, "", "body,query",
         "Command execution through $( ) subshells",
         R"re(\$\([^)]+\))re"},
        {"brivel.ssrf.internal_services", "SSRF-Internal", "ssrf", 8, "", "body,query,headers",
         "Server-side request forgery aimed at loopback, private, link-local and metadata addresses",
         InternalServicesPattern()},
        {"brivel.ssrf.cloud_metadata", "SSRF-Cloud", "ssrf", 9, "", "body,query,headers",
         "Server-side request forgery aimed at cloud instance metadata",
         R"re((?i)(?:169\.254\.169\.254|/latest/meta-data))re"},
        {"brivel.scanner.paths", "Scanner-Paths", "scanner", 6, "", "url,query",
         "Mass vulnerability scanning and discovery probes: CMS admin paths, environment and backup files, version-control metadata, development and info pages",
         R"re((?i)(?:\.(?:env(?:\.(?:bak|save|old|tmp|php|dev|prod|txt|local|aws|backup|dist|example|origin|template|sample|php\.bak))?|git(?:ignore|/config|/head|/index)?|htaccess|aws(?:/credentials|/config)?|stripe/?|hg|svn|bak|sql|sqlite3?|old|orig|swp|swo)|/aws-ses\.json|config\.(?:json|ya?ml|ini)(?:\.(?:save|bak|old|tmp))?|wp-(?:admin|login|json|content|includes|cron|config(?:\.php|\.old|\.bak)?|comments-post|trackback|signup|mail|links-opml|activate|admin-ajax)|xmlrpc\.php|phpmyadmin|administrator/?|com_(?:content|users|contact|config|ajax)|node/add|user/(?:login|register|reset|password)|q=(?:admin|user/login|node/add|node/\d+/edit)|readme(?:\.html|\.txt|\.md)?|changelog(?:\.html|\.txt|\.md)?|version\.txt|humans\.txt|security\.txt|/\.well-known/security\.txt|phpinfo(?:\.php)?|test\.php|debug\.php|info\.php|server-(?:status|info)|install\.php|config\.php\.bak))re"},
        {"brivel.scanner.user_agent", "Scanner-UserAgent", "scanner", 7, "", "headers",
         "User-Agents of known vulnerability scanners",
         R"re((?i)(?:nmap|nikto|sqlmap|dirbuster|gobuster|wuzz|masscan|zgrab|wpscan|nuclei|acunetix|nessus|netsparker|openvas|w3af|zaproxy|owasp[ -]zap|burp(?:suite)?|hydra|arachni|skipfish|feroxbuster|dirsearch|dirb|ffuf|joomscan|droopescan|whatweb|plecost|wfuzz|nessus-))re"},
        {"brivel.recon.paths", "Recon-Paths", "recon", 5, "", "url,query",
         "Technology fingerprinting paths (server status and info, profiler, health actuator)",
         R"re((?i)(?:/server-status|/server-info|/debug/pprof|/actuator/health))re"},
        {"brivel.disclosure.sensitive_files", "Disclosure-Files", "disclosure", 9, "", "url,query,body",
         "Access to sensitive files and system directories",
         R"re((?i)(?:/etc/passwd|/etc/shadow|/etc/hosts|win\.ini|boot\.ini|\.env|\.git/config|web\.config))re"},
        {"brivel.auth.bypass", "Auth-Bypass", "auth", 8, "", "body,query",
         "Classic login-bypass strings (admin' -- and quote tautologies)",
         R"re((?i)(?:admin'\s*(?:--|#|or\s+'1'\s*=\s*'1)))re"},
        {"brivel.bot.user_agent", "Bot-UserAgent", "bot", 4, "", "headers",
         "User-Agents of HTTP client libraries, headless browsers and scraping frameworks",
         R"re((?i)(?:python-requests|go-http-client|curl/|wget|scrapy|headlesschrome|puppeteer|java/|libwww-perl|python-urllib|okhttp|apache-httpclient|httpclient|axios/|got/|node-fetch|undici|aiohttp|httpx|mechanize|lwp:))re"},
        {"brivel.protocol.null_byte", "Protocol-NullByte", "protocol", 6, "", "body,query,headers",
         "A NUL character",
         R"re(\x00)re"},
        {"brivel.anomaly.crlf", "Anomaly-CRLF", "anomaly", 7, "", "body,query,headers",
         "CRLF injection: a line break followed by a header name and colon",
         R"re((?:\r?\n)(?:[a-zA-Z0-9-]+)\s*:)re"},
        {"brivel.auth.jwt_alg_none", "Auth-JWT-AlgNone", "auth", 9, "", "headers,body,query",
         "A JWT whose header is alg none (signature bypass)",
         R"re(eyJhbGciOiJub25lIn0)re"},
        {"brivel.auth.null_bearer", "Auth-NullBearer", "auth", 7, "", "headers,body,query",
         "An Authorization bearer value that is a placeholder (null, undefined, test, 0, a template expression and similar)",
         R"re((?i)Bearer\s+(?:null|undefined|none|empty|test|admin|root|bearer|0|nil|false|true|\$\{[^}]+\})\b)re"},
        {"brivel.smuggling.transfer_encoding_obfuscation", "Smuggle-TE-Obfuscation", "smuggling", 8, "", "headers",
         "Obfuscated Transfer-Encoding values combining chunked with another coding",
         R"re((?i)\b(?:identity[\s,]+chunked|chunked[\s,]+identity|gzip[\s,]+chunked|chunked[\s,]+gzip|deflate[\s,]+chunked|chunked[\s,]+deflate)\b)re"},
        {"brivel.smuggling.nested_request", "Smuggle-NestedRequest", "smuggling", 9, "", "body",
         "A second HTTP request line embedded in the body",
         R"re((?i)\r\n(?:GET|POST|PUT|DELETE|HEAD|OPTIONS|PATCH)\s+\S+\s+HTTP/\d)re"},
        {"brivel.smuggling.negative_content_length", "Smuggle-NegCL", "smuggling", 8, "", "headers,body",
         "A negative Content-Length",
         R"re((?i)content-length\s*:\s*-\d)re"},
        {"brivel.rce.log4shell", "RCE-Log4Shell", "rce", 10, "", "body,query,headers",
         "Log4Shell lookups (${jndi:, ${lower:, ${upper:)",
         R"re(\$\{\s*(?:jndi|lower|upper):)re"},
        {"brivel.rce.spring4shell", "RCE-Spring4Shell", "rce", 10, "", "body,query",
         "The Spring4Shell class-loader property path",
         R"re(class\.module\.classLoader\.DefaultAssertionStatus)re"},
        {"brivel.sqli.time_based", "SQLi-TimeBased", "sqli", 9, "", "body,query",
         "Time-based blind SQL injection (SLEEP, BENCHMARK, WAITFOR DELAY, pg_sleep, DBMS_PIPE)",
         R"re((?i)(?:\bSLEEP\s*\(|\bBENCHMARK\s*\(|\bWAITFOR\s+DELAY|\bpg_sleep\s*\(|\bDBMS_PIPE\.RECEIVE_MESSAGE))re"},
        {"brivel.sqli.nosql_operator", "SQLi-NoSQL", "sqli", 9, "", "body,query",
         "NoSQL operator injection ($where, $ne, $regex and similar)",
         R"re((?i)(?:\$(?:where|ne|regex|gt|lt|exists|or|and|in|nin|elemMatch|size|type)\b|(?:"\$eq"|"\$ne"|"\$gt"|"\$regex")))re"},
        {"brivel.sqli.function_calls", "SQLi-FunctionCalls", "sqli", 7, "", "body,query",
         "SQL function-call probing (version(), database(), @@version and similar)",
         R"re((?i)(?:@@(?:version|servername|global|current_user|spid)\b|\b(?:version|database|user|current_user|system_user|session_user|schema|connection_id)\s*\())re"},
        {"brivel.sqli.information_schema", "SQLi-InformationSchema", "sqli", 8, "", "body,query",
         "SQL metadata-table probing (information_schema, pg_catalog, sysobjects and similar)",
         R"re((?i)\b(?:information_schema|pg_catalog|pg_tables|pg_user|sysobjects|syscolumns|sysusers|sysdatabases|all_tables|user_tables|all_users|tabcolumns|sqlite_master)\b)re"},
        {"brivel.xss.svg", "XSS-SVG", "xss", 8, "", "body,query",
         "SVG-specific event handlers",
         R"re((?i)<svg[^>]*\bon(?:begin|end|repeat|focusin|focusout|resize|unload|zoom)\s*=)re"},
        {"brivel.xss.html5", "XSS-HTML5", "xss", 8, "", "body,query",
         "Event handlers on HTML5 media and form elements",
         R"re((?i)<(?:marquee|input|video|audio|details|embed|portal)\b[^>]*\bon(?:bounce|search|loadedmetadata|loadeddata|canplay|canplaythrough|emptied|stalled|suspend|waiting|abort)\s*=)re"},
        {"brivel.xss.css_expression", "XSS-CSS-Expression", "xss", 7, "", "body,query",
         "CSS expression(), -moz-binding and behavior:url( vectors",
         R"re((?i)(?:\bexpression\s*\([^)]*\)|-moz-binding\s*:|behavior\s*:\s*url\s*\())re"},
        {"brivel.ssti.jinja2", "SSTI-Jinja2", "ssti", 9, "", "body,query",
         "Jinja2 and Twig expressions and statements reaching object internals",
         R"re(\{\{[^}]*?(?:self|request|config|class|globals|__init__|__import__|__class__|__subclasses__|__bases__|__mro__|__globals__|__builtins__|\.[a-z_]+\s*\()|\{%[\s\S]*?(?:\bimport\b|\binclude\b|\bset\b|\bfor\b|\bif\b|\bendfor\b|\bendif\b))re"},
        {"brivel.ssti.freemarker", "SSTI-Freemarker", "ssti", 9, "", "body,query",
         "FreeMarker template directives and object access",
         R"re((?i)(?:\{\.[a-z_][\w.]*[\s\S]*?(?:freemarker|classloader|objectwrapper|beanswrapper|api)|<\#assign\b[^>]*\bvalue\s*=|<\#set\b[^>]*\bvalue\s*=|<\#import\b[^>]*\bvalue\s*=))re"},
        {"brivel.xxe.entity", "XXE-Entity", "xxe", 9, "", "body,query",
         "XML external entity declarations (ENTITY with SYSTEM or PUBLIC)",
         R"re((?i)<!ENTITY\b[^>]*\b(?:SYSTEM|PUBLIC)\b)re"},
        {"brivel.xxe.file", "XXE-File", "xxe", 8, "", "body,query",
         "URI schemes used by XXE and file inclusion (file://, php://, expect://, phar:// and others)",
         R"re((?i)(?:file|php|expect|phar|data|glob|zip|rar|ogg)://[^\s<>"'<>]+)re"},
        {"brivel.deserialize.java", "Deserialize-Java", "deserialization", 9, "", "body,query",
         "Java serialised objects and well-known gadget classes",
         R"re((?i)(?:rO0AB[XN]?[\w+/=]+|java\.lang\.Runtime|java\.lang\.ProcessBuilder|java\.io\.ObjectInputStream|java\.util\.PriorityQueue|ysoserial|CommonsBeanutils|BeanComparator|JdbcRowSet))re"},
        {"brivel.deserialize.php", "Deserialize-PHP", "deserialization", 8, "", "body,query",
         "PHP serialised objects and unserialize() on request input",
         R"re((?i)(?:[OCSRab]:\d+:"[^"]*":\d+:|`O:\d+:\{|unserialize\s*\(\s*(?:\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$GLOBALS|base64_decode|gzuncompress|gzinflate)))re"},
        {"brivel.webshell.php", "Webshell-PHP", "webshell", 9, "", "body,query",
         "PHP web-shell functions (eval on request input, assert, system, passthru and others)",
         R"re((?i)(?:\beval\s*\(\s*(?:\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$GLOBALS|base64_decode|gzinflate|gzuncompress|str_rot13|hex2bin)|\bassert\s*\(|\bcreate_function\s*\(|\bpreg_replace\s*\(\s*['"][^'"]*\/e['"]|\b(?:passthru|shell_exec|proc_open|popen|system|exec)\s*\())re"},
        {"brivel.lfi.php_wrappers", "LFI-PHP-Wrappers", "lfi", 8, "", "body,query",
         "PHP stream wrappers used for file inclusion",
         R"re((?i)\b(?:php|phar|data|expect|zip|glob|rar|ogg)://(?:filter|input|stdin|stdout|stderr|memory|output|temp|resource)(?:\b|/[^\s<>"']*))re"},
        {"brivel.openredirect.scheme", "OpenRedirect", "openredirect", 6, "", "body,query,headers",
         "Open redirect to a script-capable scheme",
         R"re((?i)\b(?:javascript|data|vbscript|file):[^\s<>"']+)re"},
        {"brivel.smuggling.multiple_content_length", "Smuggle-MultipleCL", "smuggling", 8, "", "headers",
         "A Content-Length with several comma-separated numbers",
         R"re(\b\d+\s*,\s*\d+\b)re"},
        {"brivel.ssti.smarty", "SSTI-Smarty", "ssti", 9, "", "body,query",
         "Smarty template injection",
         R"re((?i)(?:\{(?:system|php|include|extends)\s*[\(\)]|Smarty_Internal_Write_File|\{\$smarty\.(?:version|_version)|\{\*\s*SMARTY\s*VERSION|class_exists\s*\(\s*['"]Smarty_BC_Math))re"},
        {"brivel.ssti.twig", "SSTI-Twig", "ssti", 9, "", "body,query",
         "Twig template injection",
         R"re((?i)(?:_self\.env|registerUndefinedFilterCallback|_self\._twig(?:\.|_globals)|Twig\\Environment|\{\{\s*['"]?\s*source\s*['"]?\s*\}\}|\{\{\s*['"]?\s*_self\s*['"]?\}\}))re"},
        {"brivel.ssti.velocity", "SSTI-Velocity", "ssti", 9, "", "body,query",
         "Apache Velocity template injection",
         R"re((?i)(?:#set\s*\(\s*\$[a-z_]\w*\s*=\s*[^)]*?\b(?:java\.\w+|Runtime\.|Class\.forName)|\$class\.(?:inspect|forName)|\$[a-z_]\w+\.class\.(?:inspect|forName)|Runtime\.getRuntime\s*\(\s*\)\s*\.\s*exec|Class\.forName\s*\(\s*['"][^'"]*['"]\s*\)))re"},
        {"brivel.ssti.mako", "SSTI-Mako", "ssti", 9, "", "body,query",
         "Mako template injection",
         R"re((?i)(?:\$<\w+:\s*\.\.|mako\.template|<\?inherit\s+file=|<\s*%\s*!\s*import\s+os|<\s*page:extends\s+))re"},
        {"brivel.deserialize.python", "Deserialize-Python", "deserialization", 8, "", "body,query",
         "Python pickle, marshal and unsafe YAML loading",
         R"re((?i)(?:\bpickle\.loads?\s*\(|\bcPickle\.loads?\s*\(|\bmarshal\.loads?\s*\(|\b__reduce__|\b__reduce_ex__|\bgANj[A-Za-z0-9+/=]+|\bgAJ[A-Za-z0-9+/=]+|yaml\.load\s*\(.*Loader\s*=\s*yaml\.\w*Loader))re"},
        {"brivel.deserialize.dotnet", "Deserialize-.NET", "deserialization", 8, "", "body,query",
         ".NET deserialisation gadgets and formatters",
         R"re((?i)(?:AAEAAAD|ObjectDataProvider|TypeNameHandling\s*=\s*Type|System\.Windows\.Data\.ObjectDataProvider|LosFormatter|ObjectStateFormatter|System\.Runtime\.Serialization\.Formatters\.Binary|System\.Reflection\.RuntimeAssembly|System\.Web\.UI\.ObjectStateFormatter|\bformatter\.Deserialize\s*\(|\bBinaryFormatter\s*\(|\bSoapFormatter\s*\(|\bNetDataContractSerializer\s*\(|\bDataContractSerializer\s*\(|\bSystem\.Reflection\.Assembly\.Load\s*\(|\bAssembly\.Load\s*\())re"},
        {"brivel.webshell.generic", "Webshell-Generic", "webshell", 8, "", "body,query",
         "Well-known web shells and reverse-shell payloads",
         R"re((?i)(?:\bc99sh\b|\br57shell\b|\bWSO\s+\d|\bChina\s*Chopper\b|\bFilesMan\b|\bcmd\.exe\s+/c|bash\s+-i\s+>&\s*/dev/tcp|/\s*dev\s*/tcp\s*/|\bnc\s+-e\s+/|\bmkfifo\s+/|\bphp\s+-r\s+['"]\s*\$|FilesMan\s*\(|r(?:everse)?[\s_-]?shell|back[_-]?door|c99madshell|WSOsetcookie))re"},
        {"brivel.rce.php_functions", "RCE-PHP-Functions", "rce", 8, "", "body,query",
         "PHP callbacks that lead to code execution",
         R"re((?i)(?:\bpreg_replace_callback\s*\(|\barray_(?:map|filter|walk|reduce|udiff|uintersect)\s*\(\s*[^()]*?(?:['"](?:system|passthru|exec|shell_exec|assert|eval|popen|pcntl_exec)['"]|\b(?:system|passthru|exec|shell_exec|assert|eval|popen|pcntl_exec)\s*\()|\busort\s*\(\s*[^()]*?(?:['"](?:system|passthru|exec|shell_exec|assert)['"]|\b(?:system|passthru|exec|shell_exec|assert)\s*\()|\b(?:call_user_func|call_user_func_array|forward_static_call|forward_static_call_array)\s*\(|\bReflectionFunction\s*\(|\bpcntl_exec\s*\())re"},
        {"brivel.lfi.windows", "LFI-Windows", "lfi", 7, "", "body,query",
         "Windows paths, environment variables, UNC shares and ..\\ traversal",
         R"re((?i)(?:[A-Z]:\\(?:Windows|Winnt|system32|Program\s+Files|ProgramData|Users|boot\.ini|win\.ini|pagefile\.sys|repair\\SAM)|%WINDIR%|%SYSTEMROOT%|\\\\[A-Za-z0-9_.-]+\\[A-Za-z0-9_.$]+|\.\.\\))re"},
        {"brivel.ldap.injection", "LDAP-Injection", "sqli", 7, "", "body,query",
         "LDAP filter injection",
         R"re((?i)(?:\*\)\s*\(\s*(?:uid|cn|objectClass|userPassword)\s*=|\*\)\s*\(\s*\||\*\)\s*\(\s*&|admin\*\)\s*\(|objectClass\s*=\s*\*|\(\|\s*\(\s*[^=]+=\s*\*|ldap_search\s*\([^)]*\\?\*(?:\)|%2A)|filter\s*=\s*['"][^'"]*\*(?:\)|\\)))re"},
        {"brivel.xpath.injection", "XPath-Injection", "sqli", 6, "", "body,query",
         "XPath injection",
         R"re((?i)(?:\bcount\s*\(\s*//\w*|\bstring-length\s*\(\s*//\w*|\bcontains\s*\(\s*//\w*\[|\bsubstring-after\s*\(|\bsubstring-before\s*\(|\b(?:or|and)\s+['"]\s*['"]\s*=\s*['"]|xpath\s*\(\s*['"][^'"]*['"]\s*,|//\*\s*\[|//user\[name\s*=|//password\[|//\*\s*\[\s*contains\s*\(|\b(?:or|and)\s+['"]\w+['"]\s*=\s*['"]\w+['"]?))re"},
        {"brivel.rce.shellshock", "RCE-Shellshock", "rce", 10, "", "headers,body",
         "Shellshock function definitions followed by a command",
         R"re(\(\)\s*\{\s*[^}]*;\s*\}\s*;\s*(?:/bin/(?:ba)?sh|sh|bash|wget|curl|nc|telnet|env|cat|id|whoami|uname|echo|export))re"},
        {"brivel.rce.windows_cmd", "RCE-Windows-Cmd", "rce", 9, "", "body,query",
         "Windows command execution (cmd.exe /c, encoded PowerShell, mshta, regsvr32, bitsadmin and others)",
         R"re((?i)(?:\bcmd\.exe\s+(?:/c|/k|/r)\b|\bcmd\s+/c\s+(?:whoami|net\s+user|net\s+localgroup|tasklist|ipconfig|systeminfo)|powershell(?:\.exe)?\s+(?:-e(?:nc(?:odedcommand)?)?|-w(?:indowstyle)?\s+hidden|-nop(?:rofile)?|-c)\b|powershell\s+-enc(?:odedcommand)?\s+[A-Za-z0-9+/=]{20,}|\bmshta(?:\.exe)?\s+(?:vbscript:|https?://)|\bwscript\.shell\b|\bcscript\.exe\b|\bregsvr32(?:\.exe)?\s+/s\s+/n\s+/u\s+/i:|\bbitsadmin(?:\.exe)?\s+/transfer|\bNew-Object\s+System\.Net\.WebClient|\bInvoke-Expression\b|\bIEX\s*\(\s*[\$\[][a-z_][\w\.\[\]]*\s*\)))re"},
        {"brivel.rce.python_eval", "RCE-Python-Eval", "rce", 9, "", "body,query",
         "Python __import__ of dangerous modules, compile(..., 'exec'), subprocess with shell=True",
         R"re((?i)(?:\b__import__\s*\(\s*['"](?:os|subprocess|popen2|commands|pty)|compile\s*\([^,]+,\s*['"][^'"]*['"]\s*,\s*['"]exec['"]\s*\)|\bsubprocess\.(?:Popen|call|run|check_output|check_call)\s*\([^)]*shell\s*=\s*True))re"},
        {"brivel.lfi.php_filter_chain", "LFI-PHP-Filter-Chain", "lfi", 8, "", "body,query",
         "PHP filter chains (php://filter/.../resource=)",
         R"re((?i)php://filter/(?:[^/\s]+/)*(?:convert\.(?:base64-(?:en|de)code|quoted-printable-(?:en|de)code|iconv\.[^/\s]+)|read|write|resource)=)re"},
        {"brivel.ssti.ognl", "SSTI-OGNL", "ssti", 9, "", "body,query",
         "OGNL injection",
         R"re((?i)(?:%\{[^}]*(?:java\.lang\.(?:Runtime|ProcessBuilder|Process|Class)\b|@java\.[A-Za-z_][\w.]*@[\w\$]+|Runtime\.getRuntime\s*\(\s*\)|new\s+ProcessBuilder|\$\{[^}]*(?:java\.lang\.(?:Runtime|ProcessBuilder)|@java\.|Runtime\.getRuntime))|@com\.opensymphony\.xwork2\.OGNL))re"},
        {"brivel.ssti.el", "SSTI-EL", "ssti", 8, "", "body,query",
         "Java and Spring expression-language injection",
         R"re((?i)(?:\$\{\s*T\s*\(\s*['"]?java\.lang\.(?:Runtime|ProcessBuilder|Class)\.|\$\{\s*applicationScope\b|\$\{\s*facesContext\b|\$\{\s*requestScope\b|\$\{\s*sessionScope\b|\$\{\s*param\.[a-z_]\w*\s*\}|#\{[^}]*(?:java\.lang\.(?:Runtime|ProcessBuilder)|Runtime\.getRuntime|facesContext\.|applicationScope\.)))re"},
        {"brivel.deserialize.php_object", "Deserialize-PHP-Object", "deserialization", 9, "", "body,query",
         "PHP serialised objects with magic methods",
         R"re((?i)O:\d+:"[A-Za-z_][\w\\]*":\d+:\{[^}]*(?:__wakeup|__destruct|__toString|__call|__get|__set|__isset|__unset|__invoke|__serialize|__unserialize|s:\d+:"[^"]+";(?:s|i|b|a|O):)|C:\d+:"[A-Za-z_][\w\\]*":\d*:\{)re"},
        {"brivel.deserialize.prototype_pollution", "Deserialize-Prototype-Pollution", "deserialization", 9, "", "body,query",
         "JavaScript prototype pollution in JSON and code",
         R"re((?i)(?:"__proto__"\s*:\s*\{|"constructor"\s*:\s*\{[^}]*"prototype"\s*:|__proto__\s*[\.\[]\s*["']?\w+["']?\s*=|constructor\.(?:prototype|__proto__)\s*[\.\[]\s*["']?\w+["']?\s*=|Object\.assign\s*\(\s*[^,]+,\s*\{[^}]*__proto__|_\.(?:merge|mergeWith|defaultsDeep|set|setWith)\s*\([^)]*__proto__|jQuery\.extend\s*\(\s*(?:true|,)\s*[^,]+,\s*\{[^}]*__proto__))re"},
        {"brivel.auth.jwt_kid_injection", "Auth-JWT-Kid-Injection", "auth", 9, "", "headers,body,query",
         "Injection through a JWT kid header",
         R"re((?i)(?:"kid"\s*:\s*"[^"]*(?:\.\.[\\/]|\\x00|UNION\s+SELECT|%2e%2e%2f)|"kid"\s*:\s*"[^"]*;\s*(?:DROP|SELECT|UPDATE)\b|"kid"\s*:\s*['"][^'"]*'\s+OR\s+['"]|kid\s*=\s*['"][^'"]*(?:\.\.[\\/]|UNION\s+SELECT|%2e%2e%2f)))re"},
        {"brivel.auth.jwt_jku_x5u", "Auth-JWT-JKU-X5U", "auth", 8, "", "headers,body,query",
         "JWT jku, x5u, x5c and embedded jwk header injection",
         R"re((?i)(?:"(?:jku|x5u|x5c)"\s*:\s*"(?:https?|ftp|file|data|javascript)://[^\s"]+"|"jwk"\s*:\s*\{[^}]*"kty"\s*:\s*"(?:oct|RSA|EC)"|eyJrdHkiIjp[A-Za-z0-9+/=]{20,}\.\.[A-Za-z0-9+/=]+\.|\bjku\s*=\s*(?:https?|ftp|file|data|javascript)://[^\s&]+|"x5u"\s*:\s*"data:[^"]+"))re"},
        {"brivel.protocol.webdav", "Protocol-WebDAV", "protocol", 7, "", "method",
         "WebDAV methods",
         R"re((?i)^(PROPFIND|PROPPATCH|MKCOL|COPY|MOVE|LOCK|UNLOCK|REPORT|VERSION-CONTROL|CHECKIN|CHECKOUT|UNCHECKOUT|MKWORKSPACE|BASELINE-CONTROL|UPDATE|LABEL|MERGE)$)re"},
        {"brivel.ssti.nodejs", "SSTI-NodeJS", "ssti", 9, "", "body,query",
         "Node.js template-engine code execution",
         R"re((?i)(?:<%=\s*global\.process|\bmainModule\.require\b|\bchild_process\b|\bexecSync\b|\{\{#with\s+[^}]*constructor|\broot\.process\.mainModule\b))re"},
        {"brivel.rce.obfuscated", "RCE-Obfuscated", "rce", 9, "", "body,query",
         "Obfuscated shell command injection (${IFS}, quote insertion, pipes)",
         R"re((?i)(?:\$\{IFS\}|;|\|\|?|&)\s*(?:c['"]?a['"]?t|w['"]?g['"]?e['"]?t|c['"]?u['"]?r['"]?l|b['"]?a['"]?s['"]?h|/bin/sh|sh<<<|\$\([^)]+\)|nc\s+-[e]|whoami|id\b))re"},
        {"brivel.graphql.probe", "GraphQL-Probe-DoS", "anomaly", 6, "log", "body,query",
         "GraphQL introspection and deeply nested alias payloads; a high false-positive heuristic, so it only records",
         R"re((?i)(?:__schema\s*\{|__type\s*\(|\b[a-zA-Z0-9_]+\s*:\s*[a-zA-Z0-9_]+\s*\(.*?\){5,}))re"},
        {"brivel.esi.injection", "ESI-Injection", "xss", 8, "", "body,query,headers",
         "Edge Side Includes tags",
         R"re((?i)<esi:(?:include|inline|vars|remove)\b)re"},
        {"brivel.auth.host_poisoning", "Host-Header-Poisoning", "auth", 7, "", "headers",
         "X-Forwarded-Host or other host-bearing header pointing at an IP address or loopback name",
         HostPoisoningPattern()},
        {"brivel.ssrf.obfuscated_ip", "SSRF-Obfuscated-IP", "ssrf", 9, "", "body,query,headers",
         "Obfuscated encodings of loopback and link-local addresses (decimal, hexadecimal, octal, IPv4-mapped IPv6)",
         R"re((?i)(?:2130706433|2852039166|0x7f000001|017700000001|\[::ffff:127\.0\.0\.1\]|\[::ffff:169\.254\.169\.254\]))re"},
        {"brivel.api.mass_assignment", "REST-Mass-Assignment", "anomaly", 7, "log", "body",
         "REST mass assignment of privilege fields; records only, the application never accepts these fields",
         R"re((?i)"(?:is_admin|is_superuser|user_role|account_type|permissions)"\s*:\s*(?:true|1|"admin"|"superuser"|"root"|\["\*"\]))re"},
        {"brivel.protocol.path_traversal_bypass", "Path-Traversal-Bypass", "lfi", 8, "", "url,query",
         "Path-normalisation bypasses (..;/, /../, encoded dots, repeated slashes)",
         R"re((?i)(?:\.\.;/|/\.\./|\.%2e/|%2e\./|%2e%2e[/\\]|//+[^/]+//+|\.\.\%2f))re"},
        {"brivel.deserialize.polymorphic_json", "Deserialize-Polymorphic-JSON", "deserialization", 9, "", "body,query",
         "Polymorphic JSON deserialisation gadgets (@type)",
         R"re((?i)"@type"\s*:\s*"[^"]*(?:JdbcRowSetImpl|JndiConverter|bsh\.Interpreter|org\.apache\.commons|com\.sun\.org\.apache))re"},
        {"brivel.deserialize.yaml", "Deserialize-YAML", "deserialization", 9, "", "body,query",
         "YAML object tags of Python and Ruby loaders",
         R"re((?i)(?:!!python/(?:object|module|apply|new)|!!ruby/object|!ruby/hash:|!!str\s+__import__))re"},
        {"brivel.deserialize.query_prototype_pollution", "Query-Prototype-Pollution", "deserialization", 8, "", "query",
         "Prototype pollution in query-parameter keys",
         R"re((?i)(?:__proto__|constructor\s*\[\s*["']?prototype))re"},
        {"brivel.xss.csti_framework", "CSTI-Framework-Template", "xss", 8, "", "body,query",
         "Client-side template injection",
         R"re((?i)(?:\{\{\s*constructor\.constructor|\{\{\s*\$eval|\{\{\s*_openBlock|\{\{\s*\[\]\.class))re"},
        {"brivel.upload.dangerous_extension", "Upload-Dangerous-Extension", "webshell", 8, "", "body,headers",
         "Uploads with dangerous file extensions",
         R"re((?i)filename\s*=\s*"?[^"]*?\.(?:php[34578]?|phtml|asp[x]?|jsp[x]?|exe|htaccess|user\.ini)(?:\.[a-z0-9]+|%00|\x00)*"?)re"},
        {"brivel.scanner.infra_devops", "Infra-DevOps-Probing", "scanner", 6, "", "url,query",
         "Kubernetes API, Docker API and DevOps artefact probes",
         R"re((?i)(?:/api/v1/namespaces|/v1\.\d+/containers/json|docker-compose\.ya?ml|Dockerfile|Jenkinsfile|kubeconfig|terraform\.tfstate))re"},
        {"brivel.protocol.method_abuse", "Protocol-Method-Abuse", "protocol", 7, "", "method",
         "Dangerous HTTP methods (TRACE, CONNECT, DEBUG, PURGE, BAN)",
         R"re(^(TRACE|CONNECT|DEBUG|PURGE|BAN)$)re"},
        {"brivel.sqli.nosql_advanced", "NoSQL-Search-Script-Injection", "sqli", 9, "", "body,query",
         "Search-engine script injection and Redis commands",
         R"re((?i)(?:"script"\s*:\s*\{[^}]*"source"|SLAVEOF\s+[0-9\.]+|CONFIG\s+SET\s+dir|MATCH\s+\([a-z0-9_]+\)\s+DETACH\s+DELETE))re"},
        {"brivel.xxe.parameter_entity", "XXE-Parameter-Entity", "xxe", 9, "", "body,query",
         "XML parameter entities used for out-of-band XXE",
         R"re((?i)(?:<!ENTITY\s+%\s+[a-z0-9_-]+\s+(?:SYSTEM|PUBLIC)|<!DOCTYPE\s+[a-z0-9_-]+\s*\[[\s\S]*?<!ENTITY))re"},
        {"brivel.anomaly.oast_callback", "OAST-Callback", "anomaly", 8, "", "body,query,headers",
         "Callback domains of out-of-band interaction-testing services",
         OASTCallbackPattern()},
        {"brivel.auth.jwt_alg_confusion", "JWT-AlgConfusion", "auth", 8, "", "headers,body,query",
         "A JWT whose header selects an HMAC algorithm (algorithm confusion)",
         R"re(eyJhbGciOiJIUzI1NiJ9|eyJhbGciOiJIUzM4NCJ9|eyJhbGciOiJIUzUxMiJ9)re"},
        {"brivel.rce.php_cgi_arg_injection", "PHP-CGI-Arg-Injection", "rce", 9, "", "url,query,body",
         "PHP-CGI argument injection through -d options (the soft-hyphen form is caught by the best-fit normalisation before matching)",
         R"re((?i)-d[+\s]+(?:allow_url_include|auto_prepend_file|open_basedir|safe_mode|disable_functions))re"},
        {"brivel.rce.spring_cloud_function_spel", "Spring-Cloud-Function-SpEL", "rce", 9, "", "headers,body,query",
         "Spring Cloud Function routing expressions that reach the Java runtime",
         R"re((?i)(?:T\s*\(\s*java\.lang\.(?:Runtime|ProcessBuilder|Class)|Runtime\.getRuntime\s*\(\s*\)|new\s+ProcessBuilder\b|exec\s*\(\s*['"]|Class\.forName\s*\())re"},
        {"brivel.smuggling.websocket_upgrade", "WebSocket-Upgrade-Smuggling", "smuggling", 7, "", "headers",
         "A malformed WebSocket upgrade: Sec-WebSocket-Key not exactly 24 base64 characters, or Sec-WebSocket-Version other than 13",
         R"re((?i)Sec-WebSocket-Key\s*:\s*(?:[A-Za-z0-9+/=]{0,23}$|[A-Za-z0-9+/=]{25,}|[A-Za-z0-9+/=]*[^A-Za-z0-9+/=\s])|Sec-WebSocket-Version\s*:\s*(?:1$|0$|[2-9]$|1[0-2]$|1[4-9]$|[2-9][0-9]$|[1-9]\d{2,}$|13\.\S|13\s\S|13[^\s13].|13\s$|.*\s\s|.*[^0-9\s]))re"},
        {"brivel.smuggling.h2_preface", "H2-Preface", "smuggling", 6, "", "body,query,url,headers",
         "The HTTP/2 connection preface in any field",
         R"re(PRI \* HTTP/2\.0(?:\r?\n){2}SM)re"},
        {"brivel.smuggling.h2c_upgrade", "H2C-Upgrade", "smuggling", 7, "", "headers",
         "An Upgrade: h2c header",
         R"re((?i)Upgrade\s*:\s*h2c)re"},
        {"brivel.smuggling.http2_settings", "HTTP2-Settings-Header", "smuggling", 7, "", "headers",
         "An HTTP2-Settings header",
         R"re((?i)HTTP2-Settings\s*:)re"},
        {"brivel.smuggling.h2_pseudo_header", "H2-PseudoHeader", "smuggling", 7, "", "body,query",
         "HTTP/2 pseudo-header lines in body or query",
         R"re((?:\r?\n|^)\s*:(?:method|path|authority|scheme)\s*:)re"},
        {"brivel.auth.bola_cross_tenant", "BOLA-CrossTenant", "auth", 8, "log", "url,headers",
         "Cross-tenant object access; never matched through the rule list, reported by the cross-tenant detector",
         ""},
        {"brivel.auth.mass_assignment.password_hash", "MassAssignment-PasswordHash", "auth", 6, "log", "body",
         "The JSON key password_hash in a body; records only",
         R"re("password_hash"\s*:)re"},
        {"brivel.auth.mass_assignment.csrf_token", "MassAssignment-CSRFToken", "auth", 6, "log", "body",
         "The JSON key csrf_token in a body; records only",
         R"re("csrf_token"\s*:)re"},
        {"brivel.auth.mass_assignment.supervisor_pin_hash", "MassAssignment-SupervisorPINHash", "auth", 6, "log", "body",
         "The JSON key supervisor_pin_hash in a body; records only",
         R"re("supervisor_pin_hash"\s*:)re"},
        {"brivel.auth.mass_assignment.mfa_secret", "MassAssignment-MFASecret", "auth", 6, "log", "body",
         "The JSON key mfa_secret in a body; records only",
         R"re("mfa_secret"\s*:)re"},
        {"brivel.auth.mass_assignment.server_timestamps", "MassAssignment-ServerTimestamps", "auth", 5, "log", "body",
         "The JSON keys created_at, updated_at or last_login in a body; records only",
         R"re("(?:created_at|updated_at|last_login)"\s*:)re"},
    };
    // Handing out a reference avoids copying the rows, and since the vector is const and never
    // changes after it is built, several threads can read it without a lock. A few traits of the
    // rows are easy to break: the two method rows are anchored with ^ and $, without which MOVE
    // would also be found in REMOVE, and the alg none and algorithm confusion rows leave out (?i)
    // because letter case carries data in base64.
    return entries;
}

// Cuts a comma-separated list into owned strings, keeping their order: "url,query,body" gives url,
// query, body. Empty input gives an empty vector. An empty name between two commas is kept as an
// empty string, while a single trailing comma adds nothing, because the loop ends once the
// remaining text is empty.
std::vector<std::string> SplitFields(std::string_view fields) {
    std::vector<std::string> out;
    while (!fields.empty()) {
        const size_t comma = fields.find(',');
        // When no comma is left, comma is npos and substr limits the length to what remains, so
        // the last name needs no case of its own.
        out.emplace_back(fields.substr(0, comma));
        // Has to come before the prefix is removed. npos + 1 wraps round to 0, so without this
        // exit nothing would be removed and the loop would add the last name for ever.
        if (comma == std::string_view::npos) break;
        // The extra 1 drops the comma itself. For "url,query" the comma is at 3, so 4 characters
        // go and "query" remains for the next round.
        fields.remove_prefix(comma + 1);
    }
    return out;
}

// Turns a row into a Rule: the plain members are taken over, the field list is split and the
// pattern, if there is one, is compiled. It either returns a usable rule or ends the process, so
// callers have no error to check. Table rows and synthetic rules both pass through here, which
// keeps the treatment of an empty pattern the same for both.
Rule MakeRule(const Entry& e) {
    Rule r;
    r.ID = e.id;
    r.Name = e.name;
    r.Category = e.category;
    r.Description = e.description;
    r.Severity = e.severity;
    r.Action = e.action;
    // The order of the names is kept, so a row that lists url before query yields its fields in
    // that order.
    r.Fields = SplitFields(e.fields);
    // An empty pattern must not reach RE2: it would compile without error and match any text at
    // all, so the cross-tenant row would fire on every request it was tried on. Skipping it leaves
    // Pattern as Rule creates it, and code that walks the rules has to allow for a rule without an
    // expression.
    if (!e.pattern.empty()) {
        // Quiet stops RE2 from logging a bad expression itself, so the message below, which also
        // names the rule, is the only one. The compiled object is held as shared and const: copies
        // of a Rule can refer to the same program instead of compiling it again, and RE2 allows
        // several threads to match with one const object at the same time.
        auto re = std::make_shared<const re2::RE2>(e.pattern, re2::RE2::Quiet);
        // The RE2 constructor does not throw on a bad expression; it creates an object that
        // reports the failure through ok(), so this has to be asked before the object is used.
        if (!re->ok()) {
            // A string_view carries no terminating zero by contract, so the length goes along
            // through %.*s, which expects it as an int; hence the cast.
            std::fprintf(stderr, "waf: built-in rule %.*s does not compile: %s\n", static_cast<int>(e.id.size()),
                         e.id.data(), re->error().c_str());
            // Ends the process instead of returning a rule without its pattern, which would look
            // just like one of the deliberately patternless rules and never match. A mistake in a
            // new row, such as a lookahead that RE2 does not support, therefore shows at the first
            // initDefaultRules call and not as a gap in detection.
            std::abort();
        }
        // Reached only with an expression that compiled. The move hands over the reference without
        // touching the count, and re is empty afterwards.
        r.Pattern = std::move(re);
    }
    return r;
}

// Builds a rule for a finding that is established by logic and not by matching text, so that it
// has the same shape as a table rule. The category is fixed to auth; a synthetic rule of another
// category would need a further parameter. As there is no pattern, MakeRule compiles nothing and
// its abort path cannot be reached from here.
Rule MakeSyntheticRule(std::string_view id, std::string_view name, int severity, std::string_view action,
                       std::string_view fields, std::string_view description) {
    // The closing {} is the empty pattern that makes MakeRule skip compilation. The values follow
    // the member order of Entry, so a member added or moved there must be matched here. The
    // temporary Entry lasts until the end of this statement, which covers the whole MakeRule call.
    return MakeRule(Entry{id, name, "auth", severity, action, fields, description, {}});
}

}  // namespace

// Builds the full rule list in table order. Only the pattern text is cached, so each call compiles
// all expressions again and returns a vector independent of earlier ones; that makes it a start-up
// function and not one for each request. The process aborts here if any row's pattern does not
// compile.
std::vector<Rule> initDefaultRules() {
    std::vector<Rule> rules;
    // The final size is known, so reserving it avoids moving rules already built to new storage
    // while the vector grows.
    rules.reserve(Catalogue().size());
    // No row is filtered out: the cross-tenant row comes along without a pattern, so its id and
    // severity appear in the list although it cannot match through it. The management vhost rule
    // has no row and is therefore absent from the result.
    for (const Entry& e : Catalogue()) rules.push_back(MakeRule(e));
    return rules;
}

// The rule that stands for a cross-tenant finding. It repeats the id, name, severity 8, action log
// and fields of the table row, and only the description is worded differently; nothing ties the
// two together, so a change to one has to be made in the other, or a finding would disagree with
// the listed rule of the same id.
const Rule& bolaSyntheticRule() {
    // Built at the first call, once even with concurrent callers, and without touching the table,
    // so reporting a finding does not depend on initDefaultRules having run. The action log fits a
    // detector that records and never blocks.
    static const Rule rule = MakeSyntheticRule(
        "brivel.auth.bola_cross_tenant", "BOLA-CrossTenant", 8, "log", "url,headers",
        "Cross-tenant object access: an object first seen with one tenant's credentials requested with another's");
    // The same object is returned each time, so a caller may keep the reference or compare
    // addresses instead of copying the rule, as long as it does not outlive the program's static
    // objects.
    return rule;
}

// The rule that stands for a request refused by a vhost's source-address list. Unlike the
// cross-tenant rule it has no row in the table, so code that looks up ids only in the result of
// initDefaultRules will not find it. The check of the address itself is not made here; this only
// supplies the identity and severity to report.
const Rule& mgmtVHostAllowlistRule() {
    // The action is written out as block, where table rows express the same by leaving it empty;
    // code that compares actions has to accept both spellings. The adjacent description literals
    // are joined by the compiler into one sentence, so the space at the end of a piece is needed
    // to keep two words apart.
    static const Rule rule = MakeSyntheticRule(
        "brivel.auth.mgmt_vhost_allowlist", "MgmtVHostAllowlist", 7, "block", "headers",
        "A request reached a vhost that has a source-address allowlist (typically the management vhost) from an "
        "address outside that list");
    return rule;
}

}  // namespace brivel::waf

/*
 * Tests request parsing and response serialisation: http::parseRequest for headers, the request
 * line, query parameters and the client address; http::percentDecode; the incremental
 * http::RequestReader; and statusLine, serializeResponse, serializeResponseHead and
 * transportErrorResponse. The reader is fed chunks in order, optionally told through finish() that
 * the peer closed, and then queried for its status, its refusal code or the request text it
 * settled on. The text a reader settles on is what parseRequest is then given, as the reader test
 * near the end shows.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using http::RequestReader;
using Status = RequestReader::Status;

// Each entry in headerLines must end with its own CRLF; this helper adds only the blank line that
// ends the head.
std::string requestWith(const std::string& headerLines, const std::string& body = "") {
  return "GET / HTTP/1.1\r\n" + headerLines + "\r\n" + body;
}

// Header names are stored lower-cased as map keys; a nullopt value means the key must not be
// there.
TEST(RequestParser, HeaderLines) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    std::optional<std::string> value;  // nullopt: the header must be absent
  };
  // Rules shown by these cases: the name is everything before the first colon and is not trimmed,
  // only leading spaces (not tabs) are dropped from the value, stray CRs are removed, lines
  // without a colon are skipped, bare LF ends lines, and nothing after the blank line is parsed as
  // a header.
  const Case cases[] = {
      {"lower-case name", requestWith("content-length: 5\r\n"), "content-length", "5"},
      {"mixed-case name", requestWith("CoNtEnT-LeNgTh: 7\r\n"), "content-length", "7"},
      {"later duplicate wins", requestWith("X-A: 1\r\nx-a: 2\r\n"), "x-a", "2"},
      {"name not trimmed", requestWith("Host : x\r\n"), "host ", "x"},
      {"trimmed name absent", requestWith("Host : x\r\n"), "host", std::nullopt},
      {"leading spaces dropped, trailing kept", requestWith("X-B:   v  \r\n"), "x-b", "v  "},
      {"tab is not a leading space", requestWith("X-T:\tv\r\n"), "x-t", "\tv"},
      {"value up to the first colon only", requestWith("X-U: http://h:1\r\n"), "x-u", "http://h:1"},
      {"stray CR removed", requestWith("X-C: a\rb\r\n"), "x-c", "ab"},
      {"line without colon skipped", requestWith("garbage\r\nX-D: d\r\n"), "garbage", std::nullopt},
      {"bare LF lines", "GET / HTTP/1.1\nX-E: e\n\n", "x-e", "e"},
      {"no blank line at all", "GET / HTTP/1.1\r\nX-F: f", "x-f", "f"},
      {"body is not headers", requestWith("X-G: g\r\n", "X-H: h\r\n"), "x-h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument becomes peerAddress.
    const auto request = http::parseRequest(c.text, "10.0.0.9");
    const auto it = request.headers.find(c.name);
    if (!c.value) {
      EXPECT_EQ(it, request.headers.end());
    } else {
      ASSERT_NE(it, request.headers.end());
      EXPECT_EQ(it->second, *c.value);
    }
  }
}

TEST(RequestParser, HeaderValuesNeverCarryLineBreaks) {
  // CRs are scattered through values, names and the blank line; whatever the parser makes of these
  // lines, no name or value may keep a CR or LF.
  const std::string text = "GET / HTTP/1.1\r\nX-A: a\r\r\nX-B:\r b\r\nX-C\r: c\r\n\r\r\n\r\n";
  const auto request = http::parseRequest(text);
  // Guards against the loop passing on an empty map.
  ASSERT_FALSE(request.headers.empty());
  for (const auto& [name, value] : request.headers) {
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    EXPECT_EQ(name.find_first_of("\r\n"), std::string::npos) << name;
  }
  EXPECT_EQ(request.header("x-a"), "a");
  // "X-B:\r b" yields "b": the CR is removed first, and then the leading space left behind is
  // dropped.
  EXPECT_EQ(request.header("x-b"), "b");
}

TEST(RequestParser, RequestLinePathAndBody) {
  // The declared length is 9, and the body is everything after the first blank line, even though
  // it contains a second blank line: "body" 4 + CRLF 2 + CRLF 2 + "X" 1.
  const auto request = http::parseRequest(
      "post /a%20b/c+d?x=1 HTTP/1.1\r\nContent-Length: 9\r\n\r\nbody\r\n\r\nX", "192.168.1.2");
  EXPECT_EQ(request.method, "post");  // case kept
  EXPECT_EQ(request.target, "/a%20b/c+d?x=1");
  EXPECT_EQ(request.version, "HTTP/1.1");
  // path is the target up to the '?', without percent-decoding.
  EXPECT_EQ(request.path, "/a%20b/c+d");  // not decoded
  EXPECT_EQ(request.body, "body\r\n\r\nX");
  EXPECT_EQ(request.peerAddress, "192.168.1.2");

  // A request line with only two fields leaves version empty, and the headers are still parsed.
  const auto shortLine = http::parseRequest("GET /only\r\nHost: h\r\n\r\n");
  EXPECT_EQ(shortLine.target, "/only");
  EXPECT_EQ(shortLine.version, "");
  EXPECT_EQ(shortLine.header("host"), "h");
}

TEST(RequestParser, QueryParameters) {
  struct Case {
    std::string target;
    std::string name;
    std::optional<std::string> value;
  };
  // queryValue decodes names and values, '+' becomes a space, the last duplicate wins, only the
  // first '=' splits, a name without '=' maps to "", empty pairs are skipped, later '?' belong to
  // the value, and no query at all gives nullopt.
  const Case cases[] = {
      {"/p?a=1&a=2", "a", "2"},  {"/p?q=%4", "q", "%4"},       {"/p?q=a+b", "q", "a b"},
      {"/p?q=%41", "q", "A"},    {"/p?q=%4g", "q", "@"},  // a non-hex character counts as 0
      {"/p?q=a=b", "q", "a=b"},  {"/p?flag", "flag", ""},      {"/p?%61%62=1", "ab", "1"},
      {"/p?x=1&&y=2", "y", "2"}, {"/p?x=1?y=2", "x", "1?y=2"}, {"/p", "p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto request = http::parseRequest("GET " + c.target + " HTTP/1.1\r\n\r\n");
    // The query never becomes part of the path.
    EXPECT_EQ(request.path, "/p");
    EXPECT_EQ(request.queryValue(c.name), c.value);
  }
}

TEST(RequestParser, PercentDecode) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An escape cut short at the end is copied as it is, '+' becomes a space here as well, a UTF-8
  // character decodes byte by byte, and "%zz" gives a single zero byte, which is why that expected
  // string is built with an explicit length.
  const Case cases[] = {
      {"", ""},         {"%", "%"},         {"a%", "a%"},        {"%4", "%4"},
      {"%41%42", "AB"}, {"%2b+%2B", "+ +"}, {"%e4%b8%ad", "中"}, {"%zz", std::string(1, '\0')},
      {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::percentDecode(c.in), c.out) << c.in;
}

// clientAddress is the first comma-separated element of X-Forwarded-For with blanks trimmed; with
// no header, an empty header or an empty first element it falls back to the peer, and peerAddress
// itself never changes.
TEST(RequestParser, ClientAddress) {
  struct Case {
    std::optional<std::string> forwardedFor;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1"}, {"  10.0.0.1 , 10.0.0.2", "10.0.0.1"}, {"10.0.0.3", "10.0.0.3"},
      {"", "127.0.0.1"},           {" , 10.0.0.4", "127.0.0.1"},  // an empty first element names nobody
  };
  for (const auto& c : cases) {
    // The header is added only when the case has a value, so an absent header and an empty one are
    // tested separately.
    const std::string headers = c.forwardedFor ? "X-Forwarded-For: " + *c.forwardedFor + "\r\n" : "";
    const auto request = http::parseRequest(requestWith(headers), "127.0.0.1");
    EXPECT_EQ(request.clientAddress, c.expected) << c.forwardedFor.value_or("(none)");
    EXPECT_EQ(request.peerAddress, "127.0.0.1");
  }
}

TEST(RequestParserReader, DecidesCompletionAndRefusals) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool peerCloses;
    http::RequestLimits limits;
    Status status;
    int refusal;       // when refused
    std::string text;  // when complete
  };
  // The first limit bounds the header block, 64 bytes, and the second bounds the declared body,
  // 100 bytes, as the cases using small show; {} keeps the default limits.
  const http::RequestLimits small{64, 100};
  // head is 17 bytes, so the "ends exactly at the limit" case is 17 + "X: " 3 + 40 v + "\r\n\r\n"
  // 4 = 64 bytes, and one more v makes 65 and a 431.
  const std::string head = "POST / HTTP/1.1\r\n";
  // Further rules: text stops at the declared length, two equal lengths are accepted but different
  // ones give 400, any Transfer-Encoding gives 501 even with a blank before the colon, a length
  // over the limit or past any integer gives 413 before the body arrives, and a close inside the
  // declared body gives 400.
  const Case cases[] = {
      {"no body",
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
       false,
       {},
       Status::Complete,
       0,
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"blank line split across reads",
       {head + "Host: a\r\n\r", "\n"},
       false,
       {},
       Status::Complete,
       0,
       head + "Host: a\r\n\r\n"},
      {"lower-case length, body in pieces",
       {head + "content-length: 5\r\n\r\nhe", "l", "lo"},
       false,
       {},
       Status::Complete,
       0,
       head + "content-length: 5\r\n\r\nhello"},
      {"nothing past the declared body",
       {head + "Content-Length: 3\r\n\r\nabcdef"},
       false,
       {},
       Status::Complete,
       0,
       head + "Content-Length: 3\r\n\r\nabc"},
      {"length with blanks around it",
       {head + "Content-Length:  2 \r\n\r\nab"},
       false,
       {},
       Status::Complete,
       0,
       head + "Content-Length:  2 \r\n\r\nab"},
      {"same length twice",
       {head + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nab"},
       false,
       {},
       Status::Complete,
       0,
       head + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nab"},
      {"body still missing", {head + "Content-Length: 10\r\n\r\nabc"}, false, {}, Status::Incomplete, 0, ""},
      {"headers still missing", {head + "Host: a\r\n"}, false, {}, Status::Incomplete, 0, ""},
      {"chunked", {head + "Transfer-Encoding: chunked\r\n\r\n"}, false, {}, Status::Refused, 501, ""},
      {"any transfer coding",
       {head + "transfer-encoding : identity\r\n\r\n"},
       false,
       {},
       Status::Refused,
       501,
       ""},
      {"length not a number", {head + "Content-Length: 12abc\r\n\r\n"}, false, {}, Status::Refused, 400, ""},
      {"negative length", {head + "Content-Length: -1\r\n\r\n"}, false, {}, Status::Refused, 400, ""},
      {"length list", {head + "Content-Length: 5, 5\r\n\r\n"}, false, {}, Status::Refused, 400, ""},
      {"empty length", {head + "Content-Length:\r\n\r\n"}, false, {}, Status::Refused, 400, ""},
      {"two different lengths",
       {head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
       false,
       {},
       Status::Refused,
       400,
       ""},
      {"length over the limit, before any body",
       {head + "Content-Length: 101\r\n\r\n"},
       false,
       small,
       Status::Refused,
       413,
       ""},
      {"length at the limit waits for the body",
       {head + "Content-Length: 100\r\n\r\n"},
       false,
       small,
       Status::Incomplete,
       0,
       ""},
      {"length beyond any integer",
       {head + "Content-Length: 999999999999999999999999999\r\n\r\n"},
       false,
       {},
       Status::Refused,
       413,
       ""},
      {"header block fills the limit without a blank line",
       {std::string(64, 'a')},
       false,
       small,
       Status::Refused,
       431,
       ""},
      {"header block ends exactly at the limit",
       {head + "X: " + std::string(64 - head.size() - 7, 'v') + "\r\n\r\n"},
       false,
       small,
       Status::Complete,
       0,
       head + "X: " + std::string(64 - head.size() - 7, 'v') + "\r\n\r\n"},
      {"header block one byte over the limit",
       {head + "X: " + std::string(64 - head.size() - 6, 'v') + "\r\n\r\n"},
       false,
       small,
       Status::Refused,
       431,
       ""},
      {"peer closes before sending", {}, true, {}, Status::Empty, 0, ""},
      {"peer closes before the blank line",
       {"GET /x HTTP/1.1\r\nHost: a\r\n"},
       true,
       {},
       Status::Complete,
       0,
       "GET /x HTTP/1.1\r\nHost: a\r\n"},
      {"peer closes before the blank line, chunked",
       {head + "Transfer-Encoding: chunked\r\n"},
       true,
       {},
       Status::Refused,
       501,
       ""},
      {"peer closes inside the body",
       {head + "Content-Length: 10\r\n\r\nabc"},
       true,
       {},
       Status::Refused,
       400,
       ""},
      {"peer closes after a complete request",
       {head + "Content-Length: 1\r\n\r\nz"},
       true,
       {},
       Status::Complete,
       0,
       head + "Content-Length: 1\r\n\r\nz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestReader reader(c.limits);
    // Chunks are fed in order; finish() stands for the peer closing its side.
    for (const auto& chunk : c.chunks) reader.feed(chunk);
    if (c.peerCloses) reader.finish();
    // Asserted, so the refusal code and text are only checked when the status matches.
    ASSERT_EQ(reader.status(), c.status);
    if (c.status == Status::Refused) {
      EXPECT_EQ(reader.refusal(), c.refusal);
    }
    if (c.status == Status::Complete) {
      EXPECT_EQ(reader.text(), c.text);
    }
  }
}

TEST(RequestParserReader, ParsedCompleteRequestKeepsBodyEmptyWithoutBlankLine) {
  RequestReader reader;
  reader.feed("GET /q?a=1 HTTP/1.1\r\nHost: h\r\n");
  // finish() also returns the resulting status; a head without a blank line is complete once the
  // peer closes.
  ASSERT_EQ(reader.finish(), Status::Complete);
  // takeText hands over the settled text; parsing it gives an empty body while the headers and
  // query still come through.
  const auto request = http::parseRequest(reader.takeText(), "::1");
  EXPECT_EQ(request.path, "/q");
  EXPECT_EQ(request.header("host"), "h");
  EXPECT_EQ(request.body, "");
}

TEST(RequestParserStatus, StatusLineTable) {
  struct Case {
    int code;
    const char* line;
  };
  // Only the listed codes have their own line; any other code, including 201, 408, 418 and 0,
  // falls back to "200 OK".
  const Case cases[] = {
      {200, "200 OK"},          {202, "202 Accepted"},
      {400, "400 Bad Request"}, {401, "401 Unauthorized"},
      {403, "403 Forbidden"},   {404, "404 Not Found"},
      {409, "409 Conflict"},    {500, "500 Internal Server Error"},
      {418, "200 OK"},          {201, "200 OK"},
      {408, "200 OK"},          {0, "200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::statusLine(c.code), c.line) << c.code;
}

TEST(RequestParserResponse, SerialisesExactlyTheHeadersGiven) {
  http::HttpResponse response;
  response.status = 404;
  response.body = "{\"a\":1}";
  // Without a contentType the response is JSON in UTF-8. Headers come in this order: Content-Type,
  // Content-Length, then extraHeaders as given, Content-Disposition when fileName is set, and
  // Connection: close.
  EXPECT_EQ(http::serializeResponse(response),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\n{\"a\":1}");

  http::HttpResponse download;
  // statusLineOverride replaces the line derived from status; the body has zero bytes, so it is
  // built with an explicit length of 3.
  download.statusLineOverride = "201 Created";
  download.contentType = "application/octet-stream";
  download.body = std::string("\0\1\2", 3);
  download.fileName = "report.csv";
  download.extraHeaders = {{"Cache-Control", "no-store"}, {"X-Two", "2"}};
  EXPECT_EQ(
      http::serializeResponse(download),
      std::string("HTTP/1.1 201 Created\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n"
                  "Cache-Control: no-store\r\nX-Two: 2\r\n"
                  "Content-Disposition: attachment; filename=\"report.csv\"\r\n"
                  "Connection: close\r\n\r\n") +
          std::string("\0\1\2", 3));
}

TEST(RequestParserResponse, NoHeaderTextCanBreakTheHead) {
  http::HttpResponse response;
  response.statusLineOverride = "410 Gone\r\nSet-Cookie: a=1";
  response.contentType = "text/plain\r\nX-Injected: 1";
  response.fileName = "a\r\nb\".txt";
  response.extraHeaders = {{"X-Ok\r\n", "v\nX-Injected: 2"}, {"\r\n", "dropped"}};
  const std::string head = http::serializeResponseHead(response);
  // CR and LF are deleted from every text placed in the head rather than causing a refusal; the
  // '"' goes from the file name, so "a\r\nb\".txt" becomes "ab.txt", and an extra header whose
  // name becomes empty is left out.
  EXPECT_EQ(
      head,
      "HTTP/1.1 410 GoneSet-Cookie: a=1\r\nContent-Type: text/plainX-Injected: 1\r\nContent-Length: 0\r\n"
      "X-Ok: vX-Injected: 2\r\nContent-Disposition: attachment; filename=\"ab.txt\"\r\n"
      "Connection: close\r\n\r\n");
}

TEST(RequestParserResponse, TransportRefusalsCarryTheirOwnStatusLine) {
  struct Case {
    int status;
    const char* line;
  };
  // Unlike statusLine, which turns 408 into "200 OK", a transport error response carries the
  // reason line for its own code.
  const Case cases[] = {{400, "400 Bad Request"},       {408, "408 Request Timeout"},
                        {413, "413 Payload Too Large"}, {431, "431 Request Header Fields Too Large"},
                        {501, "501 Not Implemented"},   {503, "503 Service Unavailable"}};
  for (const auto& c : cases) {
    const std::string text = http::serializeResponse(http::transportErrorResponse(c.status));
    // rfind with position 0 checks for a prefix: the status line must be the very first line.
    EXPECT_EQ(text.rfind(std::string("HTTP/1.1 ") + c.line + "\r\n", 0), 0u) << text;
    // Every refusal body is a JSON object with success false and a message.
    EXPECT_NE(text.find("\r\n\r\n{\"success\":false,\"message\":\""), std::string::npos) << text;
  }
}

}  // namespace

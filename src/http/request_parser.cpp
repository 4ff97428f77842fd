/*
 * Turns connection bytes into requests, and responses back into bytes. RequestReader is fed chunks
 * until it reports Complete or Refused, or Empty after finish. It finds the end of the header
 * block, runs examineHeaders once for the framing checks, then waits for exactly Content-Length
 * body bytes. parseRequest reads the completed text into an HttpRequest. serializeResponseHead
 * writes a reply head and strips CR and LF from every header text it copies.
 * transportErrorResponse gives bodies for the reader's refusal codes.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <optional>

#include "core/json.h"

namespace http {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A non-hex character counts as 0, so "%4z" decodes to 4*16+0 = 0x40.
  return 0;
}

// Header text as it may be written to the wire: no CR or LF, so nothing can be smuggled into the head.
std::string headerSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// Calls `visit(line)` for each line of `text` split at LF (the last one also without LF).
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      visit(text);
      return;
    }
    // A visitor that returns false stops the walk; parseRequest relies on this at a blank line.
    if (!visit(text.substr(0, lf))) return;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace

std::string statusLine(int code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 202:
      return "202 Accepted";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 409:
      return "409 Conflict";
    case 500:
      return "500 Internal Server Error";
    default:
      // Unlisted codes fall back to "200 OK". This is why the envelope and transport replies set
      // statusLineOverride for codes such as 201, 413 or 503.
      return "200 OK";
  }
}

void RequestReader::refuse(int status) {
  // Once status_ leaves Incomplete, every later feed or finish returns it unchanged.
  status_ = Status::Refused;
  refusal_ = status;
}

// Framing decisions from the header lines (the request line is skipped). Names are compared trimmed and
// without regard to case, so no spelling of a framing header slips past.
void RequestReader::examineHeaders(std::string_view block, bool bodyFollows) {
  bool first = true;
  bool chunked = false;
  bool badLength = false;
  std::optional<std::string> declared;
  forEachLine(block, [&](std::string_view line) {
    if (first) {
      first = false;
      return true;
    }
    const auto colon = line.find(':');
    // Lines without a colon are ignored here.
    if (colon == std::string_view::npos) return true;
    const std::string_view name = trimBlanks(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    value = trimBlanks(value);
    // Any Transfer-Encoding value, not only "chunked", marks the request for refusal.
    if (equalsIgnoringCase(name, "transfer-encoding")) {
      chunked = true;
    } else if (equalsIgnoringCase(name, "content-length")) {
      const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
      // Two different lengths leave the framing ambiguous.
      if (!digits || (declared && *declared != value)) badLength = true;
      // The last value is kept; when every copy agrees, it is the same digits.
      declared = std::string(value);
    }
    return true;
  });
  // Transfer-Encoding is refused with 501 even when no body can follow, and before any length
  // check.
  if (chunked) return refuse(501);
  if (!bodyFollows) return;
  // Length problems matter only when a body can follow. A request that closed before its blank
  // line ignores them.
  if (badLength) return refuse(400);
  if (!declared) {
    contentLength_ = 0;
    return;
  }
  std::string_view digits = *declared;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::size_t length = 0;
  for (char c : digits) {
    // With the 64 MiB default, "99999999999" stops after nine digits at 999999999, which is above
    // the limit, and is refused with 413. The value never grows far enough to wrap size_t.
    if (length > limits_.maxBodyBytes) break;  // already too large; stops overflow
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (length > limits_.maxBodyBytes) return refuse(413);
  contentLength_ = length;
}

RequestReader::Status RequestReader::feed(std::string_view bytes) {
  if (status_ != Status::Incomplete) return status_;
  if (headerEnd_ == std::string::npos) {
    // Searching from three bytes back finds a "\r\n\r\n" split across two feeds, such as "\r\n"
    // followed by "\r\n".
    const std::size_t searchFrom = text_.size() >= 3 ? text_.size() - 3 : 0;
    text_.append(bytes);
    const auto end = text_.find(kHeaderEnd, searchFrom);
    if (end == std::string::npos) {
      // Until the blank line arrives, the header limit applies to everything buffered so far.
      if (text_.size() >= limits_.maxHeaderBytes) refuse(431);
      return status_;
    }
    // The four terminating bytes count toward maxHeaderBytes.
    if (end + kHeaderEnd.size() > limits_.maxHeaderBytes) {
      refuse(431);
      return status_;
    }
    headerEnd_ = end;
    // Taking end + 2 keeps the CRLF of the last header, so forEachLine sees that header as a
    // complete line.
    examineHeaders(std::string_view(text_).substr(0, end + 2), true);
    if (status_ != Status::Incomplete) return status_;
  } else {
    text_.append(bytes);
  }
  // A head whose blank line starts at 100, with Content-Length 10, needs 100 + 4 + 10 = 114 bytes.
  const std::size_t needed = headerEnd_ + kHeaderEnd.size() + contentLength_;
  if (text_.size() >= needed) {
    text_.resize(needed);  // nothing past the declared body: one request per connection
    status_ = Status::Complete;
  }
  return status_;
}

std::string_view RequestReader::headerBlock() const {
  if (headerEnd_ == std::string::npos) return {};
  return std::string_view(text_).substr(0, headerEnd_ + kHeaderEnd.size());
}

RequestReader::Status RequestReader::finish() {
  if (status_ != Status::Incomplete) return status_;
  // A peer that closes before sending a byte gets no answer.
  if (text_.empty()) {
    status_ = Status::Empty;
  } else if (headerEnd_ == std::string::npos) {
    // Closed before the blank line: what came is the request, without a body.
    examineHeaders(text_, false);
    if (status_ == Status::Incomplete) status_ = Status::Complete;
  } else {
    // The headers arrived but the body ended short of its Content-Length.
    refuse(400);
  }
  return status_;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

HttpRequest parseRequest(std::string_view text, std::string peerAddress) {
  HttpRequest request;
  // The text is searched again to split head from body. Text without a blank line is all head,
  // with an empty body.
  const auto end = text.find(kHeaderEnd);
  std::string_view head = text;
  if (end != std::string_view::npos) {
    head = text.substr(0, end + 2);
    request.body = std::string(text.substr(end + kHeaderEnd.size()));
  }

  bool first = true;
  forEachLine(head, [&](std::string_view line) {
    if (first) {
      first = false;
      std::string* tokens[] = {&request.method, &request.target, &request.version};
      std::size_t index = 0;
      std::size_t pos = 0;
      // Runs of blanks separate the three request-line tokens. Tokens that are missing stay empty,
      // and anything after the third is ignored.
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
      while (index < 3) {
        while (pos < line.size() && blank(line[pos])) ++pos;
        if (pos == line.size()) break;
        const std::size_t start = pos;
        while (pos < line.size() && !blank(line[pos])) ++pos;
        *tokens[index++] = std::string(line.substr(start, pos - start));
      }
      return true;
    }
    // A lone CR line counts as the blank line in text that had no complete "\r\n\r\n"; header
    // parsing stops there.
    if (line == "\r") return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name;
    for (char c : line.substr(0, colon)) {
      if (c != '\r') name += lowerAscii(c);
    }
    std::string value;
    for (char c : line.substr(colon + 1)) {
      if (c != '\r') value += c;
    }
    // Only leading spaces are removed; a leading tab and any trailing blanks stay in the value.
    value.erase(0, std::min(value.find_first_not_of(' '), value.size()));
    // A repeated header name keeps its last value.
    request.headers[std::move(name)] = std::move(value);
    return true;
  });

  const auto question = request.target.find('?');
  // substr with npos keeps the whole target as the path when there is no "?".
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    std::string_view query = std::string_view(request.target).substr(question + 1);
    while (true) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      // Empty pieces from "&&" or a trailing "&" are skipped. A piece without "=", such as "flag",
      // maps to an empty value.
      if (!piece.empty()) {
        const auto eq = piece.find('=');
        std::string value =
            eq == std::string_view::npos ? std::string() : percentDecode(piece.substr(eq + 1));
        // Names and values are split before decoding, so an encoded "=" or "&" stays part of the
        // data.
        request.query[percentDecode(piece.substr(0, eq))] = std::move(value);
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  request.peerAddress = std::move(peerAddress);
  const std::string& forwarded = request.header("x-forwarded-for");
  // The header value "a, b" gives the client address "a". An empty or absent header, or an empty
  // first element, falls back to the peer.
  const std::string_view firstHop = trimBlanks(std::string_view(forwarded).substr(0, forwarded.find(',')));
  request.clientAddress = firstHop.empty() ? request.peerAddress : std::string(firstHop);
  return request;
}

HttpResponse transportErrorResponse(int status) {
  struct Refusal {
    int status;
    const char* line;
    const char* code;
  };
  static constexpr Refusal kRefusals[] = {
      {400, "400 Bad Request", "bad-request"},
      {408, "408 Request Timeout", "request-timeout"},
      {413, "413 Payload Too Large", "payload-too-large"},
      {431, "431 Request Header Fields Too Large", "request-header-fields-too-large"},
      {501, "501 Not Implemented", "transfer-encoding-not-supported"},
      {503, "503 Service Unavailable", "server-busy"},
  };
  HttpResponse response;
  response.status = status;
  for (const auto& refusal : kRefusals) {
    if (refusal.status != status) continue;
    response.statusLineOverride = refusal.line;
    response.body = std::string("{\"success\":false,\"message\":") + core::jsonQuote(refusal.code) + "}";
    return response;
  }
  // An unlisted status gets "<status> Error" and a generic message, for example "418 Error".
  response.statusLineOverride = std::to_string(status) + " Error";
  response.body = "{\"success\":false,\"message\":\"error\"}";
  return response;
}

std::string serializeResponseHead(const HttpResponse& response) {
  std::string head = "HTTP/1.1 ";
  // The override is cleaned too, because callers may put any text in it.
  head += response.statusLineOverride.empty() ? statusLine(response.status)
                                              : headerSafe(response.statusLineOverride);
  head += "\r\nContent-Type: ";
  head += headerSafe(response.contentType);
  // A chunked reply carries no Content-Length; its pieces follow the head separately.
  if (response.bodyChunks) {
    head += "\r\nTransfer-Encoding: chunked\r\n";
  } else {
    head += "\r\nContent-Length: ";
    head += std::to_string(response.body.size());
    head += "\r\n";
  }
  for (const auto& [name, value] : response.extraHeaders) {
    const std::string safeName = headerSafe(name);
    // A name made only of CR and LF becomes empty and is skipped rather than written as a header
    // without a name.
    if (safeName.empty()) continue;
    head += safeName;
    head += ": ";
    head += headerSafe(value);
    head += "\r\n";
  }
  if (!response.fileName.empty()) {
    std::string fileName = headerSafe(response.fileName);
    std::erase(fileName, '"');  // would end the quoted parameter early
    head += "Content-Disposition: attachment; filename=\"" + fileName + "\"\r\n";
  }
  // Every reply closes the connection, which matches the reader keeping only one request.
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string serializeResponse(const HttpResponse& response) {
  return serializeResponseHead(response) + response.body;
}

}  // namespace http

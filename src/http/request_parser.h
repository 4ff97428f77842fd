// Reading and writing HTTP/1.1 messages as bytes: the incremental request reader that decides when a request
// is complete (or must be refused), the request parser and the response serialiser. Pure functions and
// plain values, no sockets; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

struct RequestLimits {
  std::size_t maxHeaderBytes = std::size_t{64} * 1024;       // request line + headers + blank line
  std::size_t maxBodyBytes = std::size_t{64} * 1024 * 1024;  // declared Content-Length
};

// Collects the bytes of one request as they arrive. The header block ends at the first "\r\n\r\n"; the body
// is exactly Content-Length bytes (none without the header). Refusals are decided as soon as the headers
// allow it, so an oversized body is never read.
class RequestReader {
 public:
  enum class Status {
    Incomplete,  // more bytes needed
    Complete,    // text() holds the whole request
    Refused,     // refusal() holds the status to answer
    Empty,       // the peer closed without sending anything: no answer
  };

  explicit RequestReader(RequestLimits limits = {}) : limits_(limits) {}

  Status feed(std::string_view bytes);
  // The peer will send nothing more. Without a blank line the bytes so far are the request (empty body);
  // a body shorter than its declared length is refused (400) rather than handled truncated.
  Status finish();

  Status status() const { return status_; }
  // 400 (bad Content-Length or truncated body), 413, 431 or 501.
  int refusal() const { return refusal_; }
  // True once the blank line after the headers has arrived and they were accepted; the body may still be
  // on its way. Then contentLength() is the declared body length and headerBlock() the request line and
  // headers with their blank line.
  bool headersComplete() const { return headerEnd_ != std::string::npos && status_ != Status::Refused; }
  std::size_t contentLength() const { return contentLength_; }
  std::string_view headerBlock() const;
  // The request text: header block and body, nothing past the declared length.
  const std::string& text() const { return text_; }
  std::string takeText() { return std::move(text_); }

 private:
  void examineHeaders(std::string_view block, bool bodyFollows);
  void refuse(int status);

  RequestLimits limits_;
  std::string text_;
  Status status_ = Status::Incomplete;
  int refusal_ = 0;
  std::size_t headerEnd_ = std::string::npos;  // position of "\r\n\r\n"
  std::size_t contentLength_ = 0;
};

// "+" becomes a space; "%" and two characters become one byte (a non-hex character counts as 0); a "%" with
// fewer than two characters after it stays as it is.
std::string percentDecode(std::string_view text);

// Parses a request text (header block, optional blank line and body). Header names are lower-cased and kept
// otherwise as sent; values lose every CR and their leading spaces. `clientAddress` is the first
// "x-forwarded-for" element when there is one, else `peerAddress`.
HttpRequest parseRequest(std::string_view text, std::string peerAddress = {});

// The transport's own refusals: statuses outside the handlers' table, written with their own status line.
HttpResponse transportErrorResponse(int status);

// Status line, Content-Type, Content-Length, extra headers, Content-Disposition for downloads and
// "Connection: close", then the blank line. CR and LF never reach the output from any header text.
std::string serializeResponseHead(const HttpResponse& response);
// Head and body in one text.
std::string serializeResponse(const HttpResponse& response);

}  // namespace http

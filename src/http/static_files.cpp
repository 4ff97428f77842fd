/*
 * Serves the administrator web application from the web root for GET requests that no API,
 * download or WebSocket route claims. A request path is percent-decoded, normalized and resolved
 * through symbolic links, and only a regular file whose real path lies inside the real root is
 * read; its content type comes from mimeTypeFor. Paths that match no file fall back to index.html
 * unless they end in a known asset extension.
 */
#include "http/static_files.h"

#include <array>
#include <filesystem>

#include "core/paths.h"
#include "http/request_parser.h"
#include "platform/fs.h"

namespace http {
namespace fs = std::filesystem;

namespace {

std::string_view extensionOf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot in a directory name does not count: "a.b/file" gives no extension, while "app.min.js"
  // gives ".js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

// Inside the root after every symbolic link is resolved.
std::optional<fs::path> containedRegularFile(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path realFile = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(realFile, ec)) return std::nullopt;
  // Compares whole path components, so a root of /srv/web accepts /srv/web/app.js but not
  // /srv/web2/app.js, which a plain string prefix test would accept.
  const auto mismatch = std::mismatch(realRoot.begin(), realRoot.end(), realFile.begin(), realFile.end());
  if (mismatch.first != realRoot.end()) return std::nullopt;
  return realFile;
}

std::optional<HttpResponse> fileResponse(const fs::path& file) {
  auto content = platform::readFile(file.string());
  if (!content) return std::nullopt;
  HttpResponse response;
  response.contentType = mimeTypeFor(file.filename().string());
  response.body = std::move(*content);
  return response;
}

}  // namespace

std::string mimeTypeFor(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 15> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  }};
  const std::string_view extension = extensionOf(path);
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

std::string webRoot() {
  const fs::path own = fs::path(core::installRoot()) / "web";
  const fs::path parent = fs::path(core::installRoot()).parent_path() / "web";
  std::error_code ec;
  if (fs::is_regular_file(own / "index.html", ec)) return own.string();
  if (fs::is_regular_file(parent / "index.html", ec)) return parent.string();
  return own.string();
}

std::optional<HttpResponse> serveStaticFile(const HttpRequest& request) {
  if (request.method != "GET") return std::nullopt;
  if (std::string_view(request.path).starts_with("/api/") ||
      std::string_view(request.path).starts_with("/download") || request.path == "/ws") {
    return std::nullopt;
  }
  const fs::path root = webRoot();
  const fs::path index = root / "index.html";
  std::error_code ec;
  // Without an index.html there is nothing to serve, so every request passes on to other handlers.
  if (!fs::is_regular_file(index, ec)) return std::nullopt;

  const std::string decoded = percentDecode(request.path);
  if (decoded.empty() || decoded == "/") return fileResponse(index);

  std::string relative = decoded;
  while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  const fs::path normal = fs::path(relative).lexically_normal();
  // For example "a/../../etc" normalizes to "../etc", whose first component is "..", so it is
  // never looked up.
  const bool escapes = normal.empty() || normal.is_absolute() || *normal.begin() == "..";
  if (!escapes) {
    if (auto file = containedRegularFile(root, root / normal)) {
      if (auto response = fileResponse(*file)) return response;
    }
  }
  static const std::array<std::string_view, 12> kAssetExtensions = {
      ".html", ".js", ".css", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".woff", ".woff2", ".ttf"};
  // A missing file with an asset extension answers nothing rather than index.html, so a missing
  // script is not answered with HTML; "/settings/users" has no extension and gets index.html for
  // client-side routing. The extension is read from the raw, undecoded path.
  const std::string_view extension = extensionOf(request.path);
  for (const auto& ext : kAssetExtensions) {
    if (ext == extension) return std::nullopt;
  }
  return fileResponse(index);
}

}  // namespace http

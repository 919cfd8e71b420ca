// Static files over the response writer, with the behaviour browsers and download tools expect: content
// types, Last-Modified and ETag, conditional requests, byte ranges, folder index pages, folder redirects and
// listings.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zep/http.h"

namespace zep {

struct FileServerOptions {
  // A request path that names nothing below the root serves the root folder itself, so that every unknown
  // path of a single-page application ends at its index page (after the folder redirect).
  bool missingServesRoot = false;
  // Failures other than "not found" (permission, I/O) are raised as act::Error instead of being answered
  // with a plain-text 403 or 500, so that the caller's own error reply is used.
  bool raiseErrors = false;
  // A folder serves its "index.html" (and a path ending in "/index.html" goes to its folder); off: that file is
  // served as any other, never as the folder's page.
  bool indexPages = true;
  // A folder without an index page answers with a listing; off: "404 page not found".
  bool listings = true;
  // Which entries a listing shows (given the name and whether it is a folder); null: all.
  std::function<bool(std::string_view name, bool isFolder)> listed;
};

// Serves the file or folder at fsPath for the request. The request path decides the redirects: a path
// ending in "/index.html" goes to its folder, a folder asked for without a trailing "/" goes to the path
// with one. A folder serves its "index.html", else a listing. Request paths with ".." segments are refused
// (400).
void ServeFile(ResponseWriter& w, const Request& r, const std::string& fsPath);

// A handler serving the files below root: the request path is decoded segment by segment (an encoded "/" or a
// NUL names nothing), cleaned and joined to root. Nothing outside root is served, also not through symbolic
// links. Adds the canonical redirects of ServeFile and of files asked for with a trailing "/". Missing files
// answer 404 "404 page not found", unreadable ones 403 "403 Forbidden", other failures 500.
HandlerFunc FileServer(std::string root, FileServerOptions options = {});

// Content type of a file name by its extension (case-insensitive), empty when the extension is not known.
std::string_view TypeByExtension(std::string_view name);

// Content type guessed from the first bytes of a file (at most 512 are looked at): a few well-known
// signatures, then UTF-8 text without control characters, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace zep

// A GET to a plain-http peer over this thread's kept-alive connection, for the small answers that protected
// requests wait for (the token check). libcurl's transfer cost several times the rest of such a check; this
// speaks only the plainest HTTP/1.1 and leaves everything else to libcurl.
#pragma once

#include "vela/request.h"

namespace vela::internal {

// True with resp filled when the request went out and a plain answer came back: a final status other than a
// redirect, a Content-Length body, no transfer or content coding. False when the request is not for it
// (another method, https, a host given by name, a body, a Host override, a proxy in the environment) or
// anything went otherwise (connection failures included): nothing of it is kept and the caller sends the
// request the general way. Raises act::Error with "timed out" when the peer does not answer within the
// request's limit (which must be set).
bool QuickGet(const HttpRequest& req, HttpResponse& resp);

}  // namespace vela::internal

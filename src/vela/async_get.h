// A GET sent on the server's I/O context, without holding a thread while the peer answers: for the call a
// request waits on before its handler (the token check), begun by the server's pre-stage.
#pragma once

#include <functional>
#include <memory>

#include "vela/request.h"

namespace boost::asio {
class io_context;
}

namespace vela {

// Only what the blocking plain GET takes (a peer given by address, plain http, no body, an answer with a
// Content-Length and no coding), over connections kept open between calls. `done` runs once, on that
// context, with the answer, with the failure of a call that ran out of its time limit (worded as the blocking
// call words it), or with null when the request is not for this way or failed otherwise: the caller then
// sends it the general way, which decides and reports. Hand the answer on in HttpRequest::received.
void AsyncPlainGet(boost::asio::io_context& ioc, const HttpRequest& req,
                   std::function<void(std::shared_ptr<const ReceivedAnswer>)> done);

}  // namespace vela

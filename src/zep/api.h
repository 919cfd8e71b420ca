// Endpoint declarations and their dispatch: an API is a path with one handler per method; a handler declares its
// parameters, help, tags, output examples and an action chain.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zep/args.h"
#include "zep/context.h"
#include "zep/http.h"
#include "zep/param.h"
#include "zep/reply.h"

namespace zep {

class Mux;

// What an action gives back.
struct Next {};     // go on with the next action (the arguments record)
struct Done {};     // the action wrote the response itself
// A failure with its two texts: what the client reads, and what the log keeps (the cause: it may name server
// paths, a peer's reply or a call trace, none of which a client is to see). Returned by an action or raised
// from any depth; the dispatcher answers it with its code and client text and logs the log text with the
// request's route. Everything else raised that is not a Reply answers 500 with the standard text.
struct Failure : std::exception {
  Failure(int code, std::string client, std::string log = {})
      : code(code), client(std::move(client)), log(std::move(log)) {}
  const char* what() const noexcept override { return log.empty() ? client.c_str() : log.c_str(); }

  int code = 500;
  std::string client;  // the message of the answer
  std::string log;     // the cause for the log; empty: nothing to log beyond the answer
};
using Result = std::variant<Next, Done, Reply, Failure>;
using Action = std::function<Result(Args&, ResponseWriter&, Request&)>;
// A handler that works on its module's state, and the action that holds that state for it: a module binds its
// handlers to the state it was built with rather than reaching for a global.
template <typename State>
using StateHandler = Result (*)(State&, Args&, ResponseWriter&, Request&);
template <typename State>
Action Bind(std::shared_ptr<State> state, std::type_identity_t<StateHandler<State>> handler) {
  return [state = std::move(state), handler](Args& args, ResponseWriter& w, Request& r) {
    return handler(*state, args, w, r);
  };
}
// Writes the failure reply for a raised value.
using ErrorHandler = std::function<Reply(ResponseWriter&, const std::string& raised)>;

class Handler {
 public:
  explicit Handler(std::string method);

  template <typename... T>
  Handler& WithParams(const TypedParam<T>&... params) {
    (addParam(std::make_shared<TypedParam<T>>(params)), ...);
    return *this;
  }
  Handler& WithHelp(std::string format, std::vector<Arg> args = {});
  Handler& WithTags(std::vector<std::pair<std::string, std::string>> tags);
  Handler& WithActions(std::vector<Action> actions);
  Handler& WithOutput(std::vector<Reply> examples);
  Handler& Hidden(bool on = true);
  Handler& RawErrors(bool on = true);
  Handler& WithTrustedRange(std::shared_ptr<NetRange> range, bool honourXFF);
  Handler& WithErrorHandler(ErrorHandler h);

  const std::string& Method() const { return method_; }
  const std::map<std::string, std::shared_ptr<Param>>& Params() const { return params_; }
  const ParametricMessage& Help() const { return help_; }
  const std::map<std::string, std::vector<std::string>>& Tags() const { return tags_; }
  const std::vector<Action>& Actions() const { return actions_; }
  const std::vector<Reply>& Outputs() const { return outputs_; }
  bool IsHidden() const { return hidden_; }
  bool HasRawErrors() const { return rawErrors_; }

 private:
  friend class API;
  void addParam(std::shared_ptr<Param> p);

  std::string method_;
  std::map<std::string, std::shared_ptr<Param>> params_;
  ParametricMessage help_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::vector<Action> actions_;
  std::vector<Reply> outputs_;
  bool hidden_ = false;
  bool rawErrors_ = false;
  std::shared_ptr<NetRange> trusted_;
  bool honourXFF_ = false;
  ErrorHandler onError_;
};

class API : public std::enable_shared_from_this<API> {
 public:
  static std::shared_ptr<API> New(std::string endpoint);
  explicit API(std::string endpoint);

  // Puts a handler under its method (replacing one of the same method).
  API& Handle(Handler h);
  // Only the catalogue compresses.
  API& EnableGZIP(bool on = true);
  // Declares that its handlers never wait (no database, peer, disk or long lock): a plain connection's request
  // for it is served on the I/O thread, without the hand-over to a worker.
  API& RunInline(bool on = true);
  bool Inline() const { return inline_; }

  const std::string& Endpoint() const { return endpoint_; }
  const std::map<std::string, Handler>& Handlers() const { return handlers_; }

  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  void runChain(const Handler& h, Args& args, ResponseWriter& w, Request& r, std::optional<Reply>& recorded,
                const std::shared_ptr<const Printer>& printer) const;

  std::string endpoint_;
  std::map<std::string, Handler> handlers_;
  bool gzip_ = false;
  bool inline_ = false;
};

// Registers an API with a router (the default router when none) and with the registry the catalogue lists.
void Register(const std::shared_ptr<API>& api, Mux* mux = nullptr);
// Whether an API declared with RunInline is registered at exactly this path.
bool RunsInline(std::string_view path);
// Registered pattern → API, ascending.
std::vector<std::pair<std::string, std::shared_ptr<API>>> Registry();

// Receives the text of a raised failure and its call trace; writes to standard error until replaced.
using FailureReportHook = std::function<void(const std::string& text, const std::vector<std::string>& trace)>;
void SetFailureReportHook(FailureReportHook hook);

// The note a mock answer carries.
inline constexpr const char* kMockNote = "Mock data. Backend not implemented";

}  // namespace zep

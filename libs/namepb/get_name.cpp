// "quorbname.GetName" through the RPC client.
#include "libs/namepb/get_name.h"

namespace namepb {

boost::asio::awaitable<utils::Result<std::string>> GetName(
    orvex::Client& c, std::string app, std::chrono::steady_clock::duration timeout) {
  // Both records live in the coroutine frame, so the pointers handed to Call stay valid while it
  // is suspended.
  Data req, rep;
  req.App = std::move(app);
  orvex::Context ctx;
  ctx.WithTimeout(timeout);
  orvex::Error err = co_await c.Call(ctx, "quorbname.GetName",
                                     orvex::Arg(static_cast<const orvex::Marshaler*>(&req)),
                                     orvex::Reply(static_cast<orvex::Marshaler*>(&rep)));
  // On failure the reply is not looked at; an empty Name is still a success.
  if (err) co_return utils::Error(err);
  co_return rep.Name;
}

}  // namespace namepb

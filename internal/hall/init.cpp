// The package's start-up calls on the process directory: options from the configuration,
// the IP-group fetch over HTTP.
#include "configs/configs.h"
#include "internal/hall/hall.h"
#include "internal/pkg/httpclient/engine.h"

namespace brisend::hall {

// Leaves isTestUser empty, which counts as nobody being a test user until SetTestUserCheck
// supplies the check.
Options OptionsFromConfig() {
  const auto& h = configs::GetHall();
  Options o;
  o.miniGameIDs = configs::GetHallList();
  o.ip = h.OuterIP;
  o.ports = h.OuterPort;
  o.innerIP = h.InnerIP;
  o.innerPorts = h.InnerPort;
  o.kqTestIP = h.KQTestIP;
  o.kqTestPort = h.KQTestPort;
  o.brandID = static_cast<int>(configs::GetBrand().ID);
  o.deployType = static_cast<int>(configs::GetEnvOpt().DeployType);
  o.ipGroupURL = h.IPGroupURL;
  return o;
}

void Init() {
  Default().Init(OptionsFromConfig());
}

Getter HTTPGetter(std::chrono::milliseconds deadline) {
  // The deadline is captured as a duration and the timeout starts inside the call, so each request
  // gets the full time even if the getter is reused.
  return [deadline](const std::string& url) -> utils::Result<std::string> {
    httpclient::Request req;
    req.url = url;
    req.ctx = httpclient::Context::WithTimeout(deadline);
    auto resp = httpclient::Perform(req, httpclient::Transport{});
    if (!resp) return resp.error();
    if (resp->status_code != 200) return utils::Error(resp->status);
    return std::move(resp->body);
  };
}

utils::Error Fetch(uint32_t id) {
  // Init must have run before this: the URL template and the deploy type come from the options it
  // stored.
  return Default().Fetch(id, HTTPGetter());
}

}  // namespace brisend::hall

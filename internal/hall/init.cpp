// The package's start-up calls on the process directory: options from the configuration,
// the IP-group fetch over HTTP.
#include "configs/configs.h"
#include "internal/hall/hall.h"

namespace brisend::hall {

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

void Init() { Default().Init(OptionsFromConfig()); }

}  // namespace brisend::hall

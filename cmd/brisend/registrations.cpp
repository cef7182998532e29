// The one list of package registrations. A package that registers handlers, routes or
// channel verifiers adds its call here (and its target to OPTIONAL_REGISTRATIONS in this
// folder's CMakeLists.txt while it is being written).
#include "cmd/brisend/registrations.h"

#include "api/checkversion/v1/check_version.h"
#include "api/checkversion/v2/check_version.h"
#include "api/guest/guest.h"
#include "api/http/http.h"
#include "api/other/front.h"
#include "api/other/register.h"
#include "api/username/username.h"
#include "internal/center/link.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/aliphone/aliphone.h"
#include "internal/thirdparty/register_all.h"
#include "libs/namepb/data.h"
#include "libs/orvex/register_all.h"
#include "libs/pactline/socket.h"

namespace brisend::entry {

utils::Error RegisterPackages() {
  // The RPC framework's codec, protocol and transport, and the name-service record.
  if (utils::Error e = orvex::RegisterAll()) return e;
  namepb::Register();
  // Upstream rows of the center and parent links.
  center::Register();
  // Client rows of the login handlers, and their reply dispatchers on the parent link.
  checkversion::v1::Register();
  checkversion::v2::Register();
  guest::Register();
  username::Register();
  other::Register();
  // The login endpoints on the default HTTP route table.
  http::Register();
  // Every channel key's verifier in the channel registry.
  tp::RegisterAll();
  // An "aliphone" registration proves its number with the phone token of an "aliphone" login.
  other::SetPhoneTokenOpener([](std::string token) -> boost::asio::awaitable<::utils::Result<std::string>> {
    co_return tp::aliphone::OpenPhoneToken(token);
  });
  return {};
}

void FreezeTables() {
  pactline::FreezeHandlers();
  thirdparty::Freeze();
}

}  // namespace brisend::entry

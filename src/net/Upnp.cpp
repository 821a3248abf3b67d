#include "net/Upnp.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace tarvo::net::upnp {

namespace {

// How long discovery listens for SSDP answers. All search types are sent at once and
// answered within this one wait (see ssdpDiscoverDevices in miniupnpc), so a network
// without a gateway costs this much and no more.
constexpr int kDiscoveryMs = 2000;
// Hop limit of the M-SEARCH multicast (UPnP Device Architecture 1.1, 1.3.2: default 2).
constexpr unsigned char kSsdpTtl = 2;

// What a gateway answers to. The bare root device type is left out: every UPnP device
// on the network answers to it and each answer costs a description download.
const char* const kSearchTypes[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    nullptr,
};

// The source address the routing table picks for the SSDP multicast group, without
// sending anything: connect() on a UDP socket only selects the route.
std::string SsdpSourceAddress() {
  struct TSocket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~TSocket() {
      if (fd >= 0) close(fd);
    }
  } sock;
  if (sock.fd < 0) return {};
  const int fd = sock.fd;
  std::string result;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_addr.s_addr != htonl(INADDR_ANY) &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    result = text;
  }
  return result;
}

struct TDevListFree {
  void operator()(UPNPDev* list) const { freeUPNPDevlist(list); }
};

// The valid gateway of the local network, found by discovery, with the URLs of its
// connection service. Owns what miniupnpc allocated for it.
class TGateway {
 public:
  TGateway() {
    // Without a route for the SSDP group no gateway can be reached; miniupnpc would
    // still wait the whole discovery time.
    if (SsdpSourceAddress().empty()) return;
    int error = 0;
    std::unique_ptr<UPNPDev, TDevListFree> devices(upnpDiscoverDevices(
        kSearchTypes, kDiscoveryMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kSsdpTtl, &error, 1));
    if (!devices) return;
    char lanaddr[64] = {};
    // 1: connected gateway; 2: gateway that reports its uplink down, which may still
    // take mappings; 3: some other UPnP device, which can't map ports.
    const int kind = UPNP_GetValidIGD(devices.get(), &urls_, &data_, lanaddr, sizeof lanaddr);
    haveUrls_ = kind != 0;
    found_ = kind == 1 || kind == 2;
    lanaddr_ = lanaddr;
  }
  ~TGateway() {
    if (haveUrls_) FreeUPNPUrls(&urls_);
  }
  TGateway(const TGateway&) = delete;
  TGateway& operator=(const TGateway&) = delete;

  bool Found() const { return found_; }
  const char* ControlURL() const { return urls_.controlURL; }
  const char* ServiceType() const { return data_.first.servicetype; }
  // The local address of the connection to the gateway (getsockname in miniupnpc).
  const std::string& LanAddress() const { return lanaddr_; }

 private:
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool haveUrls_ = false;
  bool found_ = false;
  std::string lanaddr_;
};

std::string LocalAddressFor(const TGateway& gateway) {
  return gateway.LanAddress().empty() ? SsdpSourceAddress() : gateway.LanAddress();
}

// AddPortMapping with NewEnabled 0, which UPNP_AddPortMapping can't send. The arguments
// are those of WANIPConnection:1 AddPortMapping, in its order.
bool AddDisabledPortMapping(const TGateway& gateway, const std::string& ext,
                            const std::string& proto, const std::string& in,
                            const std::string& client, const std::string& desc) {
  UPNParg args[] = {
      {"NewRemoteHost", ""},
      {"NewExternalPort", ext.c_str()},
      {"NewProtocol", proto.c_str()},
      {"NewInternalPort", in.c_str()},
      {"NewInternalClient", client.c_str()},
      {"NewEnabled", "0"},
      {"NewPortMappingDescription", desc.c_str()},
      {"NewLeaseDuration", "0"},
      {nullptr, nullptr},
  };
  int size = 0;
  char* reply = simpleUPnPcommand(-1, gateway.ControlURL(), gateway.ServiceType(), "AddPortMapping",
                                  args, &size);
  if (!reply) return false;
  NameValueParserData parsed{};
  ParseNameValue(reply, size, &parsed);
  std::free(reply);
  const bool refused = GetValueFromNameValueList(&parsed, "errorCode") != nullptr;
  ClearNameValueList(&parsed);
  return !refused;
}

}  // namespace

std::string GetLocalIPAddress() {
  TGateway gateway;
  return LocalAddressFor(gateway);
}

bool AddPortMapping(int32_t ExternalPort, const std::string& Protocol, int32_t InternalPort,
                    bool Enabled, const std::string& Description) {
  TGateway gateway;
  if (!gateway.Found()) return false;
  const std::string client = LocalAddressFor(gateway);
  const std::string ext = std::to_string(ExternalPort);
  const std::string in = std::to_string(InternalPort);
  if (!Enabled) {
    return AddDisabledPortMapping(gateway, ext, Protocol, in, client, Description);
  }
  // Lease duration "0": permanent, like a static mapping.
  return UPNP_AddPortMapping(gateway.ControlURL(), gateway.ServiceType(), ext.c_str(), in.c_str(),
                             client.c_str(), Description.c_str(), Protocol.c_str(), nullptr,
                             "0") == UPNPCOMMAND_SUCCESS;
}

bool RemovePortMapping(int32_t ExternalPort, const std::string& Protocol) {
  TGateway gateway;
  if (!gateway.Found()) return false;
  const std::string ext = std::to_string(ExternalPort);
  return UPNP_DeletePortMapping(gateway.ControlURL(), gateway.ServiceType(), ext.c_str(),
                                Protocol.c_str(), nullptr) == UPNPCOMMAND_SUCCESS;
}

}  // namespace tarvo::net::upnp

// Port mappings on the internet gateway of the local network, through the UPnP
// Internet Gateway Device protocol (miniupnpc). These functions know nothing of
// settings, log or firewall; each call discovers the gateway anew.
//
// Time: discovery waits about two seconds for the gateway's SSDP answers, whether or
// not one answers; each later HTTP exchange with the gateway is bounded by miniupnpc's
// socket time-outs. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::net::upnp {

// This machine's IPv4 address, dotted decimal, on the network that leads to the gateway:
// the address the gateway sees us from; without a gateway, the address the system would
// send the SSDP multicast from. Empty when there is none.
std::string GetLocalIPAddress();

// Asks the gateway to forward ExternalPort/Protocol ("TCP" or "UDP") to InternalPort on
// this machine's address, permanently. True when the gateway created the mapping.
bool AddPortMapping(int32_t ExternalPort, const std::string& Protocol, int32_t InternalPort,
                    bool Enabled, const std::string& Description);

// Asks the gateway to delete the mapping of ExternalPort/Protocol. True when it did.
bool RemovePortMapping(int32_t ExternalPort, const std::string& Protocol);

}  // namespace tarvo::net::upnp

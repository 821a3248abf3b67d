#!/usr/bin/env python3
"""A small Internet Gateway Device for the tests: SSDP answers, the root description
and the WANIPConnection:1 actions a port-mapping client uses (GetStatusInfo,
GetExternalIPAddress, AddPortMapping, DeletePortMapping, GetSpecificPortMappingEntry).

Like a real gateway in secure mode (miniupnpd's secure_mode) it maps only to the
address the request came from. After every change the mapping table is written, as
JSON, to the --state file. Prints "ready <http-port>" once it listens.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
UUID = "uuid:6f1c2a9e-1b7d-4e0a-9d4f-7a6b5c4d3e2f"
IPCONN = "urn:schemas-upnp-org:service:WANIPConnection:1"
SEARCH_TYPES = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "upnp:rootdevice",
}

ROOT_DESC = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test gateway</friendlyName><manufacturer>Test</manufacturer>
<modelName>Test gateway</modelName><UDN>{UUID}</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WAN device</friendlyName><UDN>{UUID}-wan</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<friendlyName>WAN connection</friendlyName><UDN>{UUID}-conn</UDN>
<serviceList><service>
<serviceType>{IPCONN}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


class Gateway:
    def __init__(self, state_path):
        self.lock = threading.Lock()
        self.mappings = {}
        self.state_path = state_path
        self.save()

    def save(self):
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(list(self.mappings.values()), f)
        os.replace(tmp, self.state_path)


def soap_envelope(body):
    return ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            f"<s:Body>{body}</s:Body></s:Envelope>\r\n")


def make_handler(gateway, external_ip):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_xml(self, status, text):
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.send_xml(200, ROOT_DESC)
            else:
                self.send_xml(404, "")

        def reply(self, action, values):
            fields = "".join(f"<{k}>{v}</{k}>" for k, v in values.items())
            self.send_xml(200, soap_envelope(
                f'<u:{action}Response xmlns:u="{IPCONN}">{fields}</u:{action}Response>'))

        def fault(self, code, text):
            self.send_xml(500, soap_envelope(
                "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                f"<errorCode>{code}</errorCode><errorDescription>{text}</errorDescription>"
                "</UPnPError></detail></s:Fault>"))

        def do_POST(self):
            length = min(int(self.headers.get("Content-Length", "0")), 65536)
            body = self.rfile.read(length)
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            try:
                root = ET.fromstring(body)
            except ET.ParseError:
                return self.fault(401, "Invalid Action")
            args = {}
            for element in root.iter():
                tag = element.tag.split("}")[-1]
                if tag.startswith("New"):
                    args[tag] = (element.text or "").strip()
            if self.path != "/ctl/IPConn":
                return self.fault(401, "Invalid Action")
            key = (args.get("NewExternalPort", ""), args.get("NewProtocol", ""))
            if action == "GetStatusInfo":
                return self.reply(action, {"NewConnectionStatus": "Connected",
                                           "NewLastConnectionError": "ERROR_NONE",
                                           "NewUptime": "100"})
            if action == "GetExternalIPAddress":
                return self.reply(action, {"NewExternalIPAddress": external_ip})
            if action == "AddPortMapping":
                client = args.get("NewInternalClient", "")
                if not client or key[1] not in ("TCP", "UDP") or not key[0].isdigit():
                    return self.fault(402, "Invalid Args")
                if client != self.client_address[0]:
                    return self.fault(606, "Action not authorized")
                with gateway.lock:
                    gateway.mappings[key] = {
                        "external_port": int(key[0]), "protocol": key[1],
                        "internal_port": int(args.get("NewInternalPort", "0")),
                        "internal_client": client,
                        "enabled": args.get("NewEnabled", ""),
                        "description": args.get("NewPortMappingDescription", ""),
                        "lease": args.get("NewLeaseDuration", ""),
                    }
                    gateway.save()
                return self.reply(action, {})
            if action == "DeletePortMapping":
                with gateway.lock:
                    if key not in gateway.mappings:
                        return self.fault(714, "NoSuchEntryInArray")
                    del gateway.mappings[key]
                    gateway.save()
                return self.reply(action, {})
            if action == "GetSpecificPortMappingEntry":
                with gateway.lock:
                    entry = gateway.mappings.get(key)
                if entry is None:
                    return self.fault(714, "NoSuchEntryInArray")
                return self.reply(action, {
                    "NewInternalPort": entry["internal_port"],
                    "NewInternalClient": entry["internal_client"],
                    "NewEnabled": entry["enabled"],
                    "NewPortMappingDescription": entry["description"],
                    "NewLeaseDuration": entry["lease"]})
            return self.fault(401, "Invalid Action")

    return Handler


def ssdp_socket(lan):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", SSDP_PORT))
    membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(lan))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def serve_ssdp(sock, lan, http_port):
    while True:
        data, peer = sock.recvfrom(4096)
        lines = data.decode(errors="replace").split("\r\n")
        if not lines or not lines[0].startswith("M-SEARCH"):
            continue
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().upper()] = value.strip()
        st = headers.get("ST", "")
        if st != "ssdp:all" and st not in SEARCH_TYPES:
            continue
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                  f"ST: {st}\r\nUSN: {UUID}::{st}\r\nEXT:\r\n"
                  "SERVER: Linux/6 UPnP/1.0 TestGateway/1.0\r\n"
                  f"LOCATION: http://{lan}:{http_port}/rootDesc.xml\r\n\r\n")
        sock.sendto(answer.encode(), peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lan", required=True, help="the gateway's LAN address")
    parser.add_argument("--external", default="10.78.0.1")
    parser.add_argument("--state", required=True)
    options = parser.parse_args()
    gateway = Gateway(options.state)
    server = ThreadingHTTPServer((options.lan, 0),
                                 make_handler(gateway, options.external))
    port = server.server_address[1]
    sock = ssdp_socket(options.lan)
    threading.Thread(target=serve_ssdp, args=(sock, options.lan, port), daemon=True).start()
    print(f"ready {port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

// What the SMTP receiver hands to its event handlers, and the verdicts they give back.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvo::mail {

class TCancel;

// Per-connection state, owned by the connection's thread.
struct TIdSMTPServerContext {
  std::string PeerAddress;              // the client's address as text, e.g. "127.0.0.1"
  std::string LocalAddress;             // the local address of the connection as text
  std::string Helo;                     // name given with HELO or EHLO
  bool Ehlo = false;                    // the client greeted with EHLO
  std::string Sender;                   // reverse path of the current transaction
  std::vector<std::string> Recipients;  // accepted forward paths of the current transaction
  bool Disconnect = false;    // set by OnConnect to refuse the connection without a greeting
  TCancel* Cancel = nullptr;  // cancelled when the receiver stops; pass it to the relay
};

enum class TIdMailFromReply { mAccept, mReject };
enum class TIdRCPToReply { rAddressOk, rInvalid };

// The reply to the end of the message data. Preset to 250 "Ok" (the component's dOk).
struct TIdDataReply {
  int Code = 250;
  std::string Enhanced = "2.0.0";  // RFC 3463 code, sent only after EHLO
  std::string Text = "Ok";
};

// The receiver's events. Each runs on the connection's thread.
struct TSMTPServerEvents {
  std::function<void(TIdSMTPServerContext&)> OnConnect;
  std::function<void(TIdSMTPServerContext&, const std::string& address,
                     const std::vector<std::string>& params, TIdMailFromReply& verdict)>
      OnMailFrom;
  std::function<void(TIdSMTPServerContext&, const std::string& address,
                     const std::vector<std::string>& params, std::string& forward,
                     TIdRCPToReply& verdict)>
      OnRcptTo;
  // data: the trace field, CR LF, and the message as received (dot-stuffing undone).
  std::function<void(TIdSMTPServerContext&, const std::string& data, TIdDataReply& verdict)>
      OnMsgReceive;
};

}  // namespace tarvo::mail

/*
 * Asks one name server for the MX records of a domain and turns the reply into TDnsRecord values.
 * The question goes out as a UDP datagram; a reply marked truncated is dropped and the same bytes
 * are sent again over TCP, under the same deadline. Silence, a network error while waiting or a
 * cancellation gives a default TDnsAnswer, while a malformed reply or an error code throws
 * EIdDnsResolverError. The work runs on the calling thread, which blocks until the look-up ends.
 */
#include "mail/MxLookup.h"

#include <ldns/ldns.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <random>

#include "mail/Cancel.h"
#include "mail/MailErrors.h"
#include "mail/Owned.h"

namespace tarvo::mail {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kMaxReply = 8192;
constexpr std::size_t kHeaderSize = 12;  // RFC 1035 section 4.1.1

using TPkt = std::unique_ptr<ldns_pkt, TReleaseWith<ldns_pkt_free>>;
using TRdf = std::unique_ptr<ldns_rdf, TReleaseWith<ldns_rdf_deep_free>>;

// ldns writes names with a trailing dot, which is cut: "mx.example.org." gives "mx.example.org".
// The root name "." thus becomes "", the form by which TMailRelay::Direct knows a null MX.
std::string DnameText(const ldns_rdf* rdf) {
  if (!rdf) return {};
  const TCMemory<char> text(ldns_rdf2str(rdf));
  if (!text) return {};
  std::string s(text.get());
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

void Collect(const ldns_rr_list* list, std::vector<TDnsRecord>& out) {
  for (std::size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    TDnsRecord record;
    switch (ldns_rr_get_type(rr)) {
      case LDNS_RR_TYPE_MX:
        record.Type = TDnsRecord::TType::MX;
        if (const ldns_rdf* pref = ldns_rr_mx_preference(rr))
          record.Preference = ldns_rdf2native_int16(pref);
        record.Host = DnameText(ldns_rr_mx_exchange(rr));
        break;
      case LDNS_RR_TYPE_NS:
        record.Type = TDnsRecord::TType::NS;
        record.Host = DnameText(ldns_rr_ns_nsdname(rr));
        break;
      default:
        break;
    }
    out.push_back(std::move(record));
  }
}

std::vector<std::uint8_t> BuildQuery(const std::string& domain, std::uint16_t id) {
  TRdf name(ldns_dname_new_frm_str(domain.c_str()));
  // The NXDOMAIN code makes TMailRelay::Direct treat a name that cannot be encoded as a permanent
  // failure, not as one to try again.
  if (!name) throw EIdDnsResolverError("invalid domain name: " + domain, LDNS_RCODE_NXDOMAIN);
  // The packet takes the name over (ldns_pkt_query_new does not copy it).
  const TPkt query(ldns_pkt_query_new(name.get(), LDNS_RR_TYPE_MX, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) throw EIdDnsResolverError("cannot build DNS query");
  // Released only once the packet exists: earlier, the name would leak if no packet was made; not
  // at all, it would be freed twice.
  name.release();
  ldns_pkt_set_id(query.get(), id);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  const ldns_status status = ldns_pkt2wire(&wire, query.get(), &size);
  const TCMemory<std::uint8_t> owned(wire);
  if (status != LDNS_STATUS_OK) throw EIdDnsResolverError("cannot build DNS query");
  return std::vector<std::uint8_t>(wire, wire + size);
}

// Runs io until done is set or until end; on time-out closes socket, lets the aborted
// operation finish and returns false.
template <typename Socket>
bool RunUntil(asio::io_context& io, Socket& socket, const bool& done,
              std::chrono::steady_clock::time_point end, TCancel* cancel) {
  // A run that ended for lack of work leaves the context stopped; without the restart, the TCP
  // round after the UDP one would return at once.
  io.restart();
  if (!(cancel && cancel->Cancelled())) io.run_until(end);
  if (done) return true;
  boost::system::error_code ignored;
  socket.close(ignored);
  // The handlers write to the caller's locals through references, so returning before the last one
  // has run would leave them dangling. Each turn restarts the context, because a stopped one runs
  // nothing.
  while (!done) {
    io.restart();
    io.run_one_for(milliseconds(100));
  }
  return false;
}

// The same question over TCP (RFC 1035 section 4.2.2, RFC 7766), each message behind its
// length in two bytes. Returns the reply, or nothing when none came before end.
std::vector<std::uint8_t> AskOverTcp(asio::io_context& io, const udp::endpoint& server,
                                     const std::vector<std::uint8_t>& query,
                                     std::chrono::steady_clock::time_point end, TCancel* cancel) {
  tcp::socket socket(io);
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(query.size() >> 8),
                                              static_cast<std::uint8_t>(query.size())};
  std::array<std::uint8_t, 2> head{};
  std::vector<std::uint8_t> reply;
  boost::system::error_code ec;
  bool done = false;
  // Each path through the chain of connect, write, read length and read body ends here, on success
  // or at the first error; the closing loop of RunUntil relies on that to end.
  auto finish = [&](const boost::system::error_code& e) {
    ec = e;
    done = true;
  };
  auto readBody = [&](const boost::system::error_code& e, std::size_t) {
    if (e) return finish(e);
    // High byte first: 1 and 44 give 1 * 256 + 44 = 300 bytes. A length of 0 leaves the reply
    // empty, which LookupMX takes as no answer.
    reply.resize(static_cast<std::size_t>(head[0]) << 8 | head[1]);
    asio::async_read(socket, asio::buffer(reply),
                     [&](const boost::system::error_code& e2, std::size_t) { finish(e2); });
  };
  auto readHead = [&](const boost::system::error_code& e, std::size_t) {
    if (e) return finish(e);
    asio::async_read(socket, asio::buffer(head), readBody);
  };
  socket.async_connect({server.address(), server.port()}, [&](const boost::system::error_code& e) {
    if (e) return finish(e);
    const std::array<asio::const_buffer, 2> out = {asio::buffer(length), asio::buffer(query)};
    asio::async_write(socket, out, readHead);
  });
  if (!RunUntil(io, socket, done, end, cancel) || ec) return {};
  return reply;
}

// Checks and reads one reply. Throws as LookupMX; *truncated tells that the TC bit is set.
TDnsAnswer ReadReply(const std::uint8_t* bytes, std::size_t size, std::uint16_t id,
                     bool* truncated) {
  if (size < kHeaderSize) throw EIdDnsResolverError("DNS reply too short");
  ldns_pkt* parsed = nullptr;
  const ldns_status status = ldns_wire2pkt(&parsed, bytes, size);
  const TPkt answer(parsed);
  if (status != LDNS_STATUS_OK) throw EIdDnsResolverError("DNS reply cannot be parsed");
  if (ldns_pkt_id(answer.get()) != id) throw EIdDnsResolverError("DNS reply for another query");
  // The code travels in the exception: TMailRelay::Direct takes 3 (name error) as final and
  // others, such as 2 (server failure), as temporary.
  if (const int rcode = ldns_pkt_get_rcode(answer.get()); rcode != LDNS_RCODE_NOERROR)
    throw EIdDnsResolverError("name server answered with response code " + std::to_string(rcode),
                              rcode);
  if (truncated) *truncated = ldns_pkt_tc(answer.get());
  TDnsAnswer result;
  result.Answered = true;
  // The answer section goes first because TMailRelay::Direct stops at the first NS record: name
  // servers listed ahead of the MX records would hide them and look like a referral.
  Collect(ldns_pkt_answer(answer.get()), result.Records);
  Collect(ldns_pkt_authority(answer.get()), result.Records);
  Collect(ldns_pkt_additional(answer.get()), result.Records);
  return result;
}

}  // namespace

TDnsAnswer LookupMX(const std::string& server, int port, const std::string& domain,
                    std::chrono::milliseconds wait, TCancel* cancel) {
  static thread_local std::mt19937 random{std::random_device{}()};
  const auto id = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65534)(random));
  const auto query = BuildQuery(domain, id);

  asio::io_context io;
  TCancelRegistration registration(cancel, &io);
  boost::system::error_code ec;
  udp::resolver resolver(io);
  // This call blocks outside the wait, which starts only after the query is sent. The first IPv4
  // address found serves UDP and TCP alike.
  auto endpoints = resolver.resolve(udp::v4(), server, std::to_string(port), ec);
  if (ec || endpoints.empty()) throw ENetError("cannot resolve name server " + server);
  udp::socket socket(io);
  socket.open(udp::v4(), ec);
  // Connecting the socket lets only the server's own datagrams through.
  if (!ec) socket.connect(*endpoints.begin(), ec);
  if (!ec) socket.send(asio::buffer(query), 0, ec);
  if (ec) throw ENetError("cannot send DNS query to " + server + ": " + ec.message());

  // One deadline for both transports: with a wait of 5000 ms and a truncated reply after 1200 ms,
  // TCP gets 3800 ms.
  const auto end = std::chrono::steady_clock::now() + wait;
  std::vector<std::uint8_t> reply(kMaxReply);
  std::size_t got = 0;
  bool done = false;
  socket.async_receive(asio::buffer(reply), [&](const boost::system::error_code& e, std::size_t n) {
    ec = e;
    got = n;
    done = true;
  });
  if (!RunUntil(io, socket, done, end, cancel)) return {};
  // An ICMP "port unreachable" shows as a receive error: no name server answers there.
  if (ec || got <= 4) return {};
  bool truncated = false;
  TDnsAnswer answer = ReadReply(reply.data(), got, id, &truncated);
  if (!truncated) return answer;
  // The whole answer did not fit in a datagram: the records at hand may lack the most
  // preferred exchanger, so ask again over TCP within what is left of the wait.
  const auto whole = AskOverTcp(io, *endpoints.begin(), query, end, cancel);
  // Also the result of a failed connection or a time-out; the truncated records are not used in
  // its place.
  if (whole.size() <= 4) return {};
  return ReadReply(whole.data(), whole.size(), id, nullptr);
}

}  // namespace tarvo::mail
